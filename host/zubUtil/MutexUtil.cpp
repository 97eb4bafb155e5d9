/*
 * Passes locking through to a std::mutex, which a scoped guard takes on construction and releases
 * on destruction; a guard given null does nothing.
 */
#include "zubUtil/MutexUtil.h"

namespace zub {

CMutexUtil::CMutexUtil() = default;
CMutexUtil::~CMutexUtil() = default;

void CMutexUtil::Lock() { m_mutex.lock(); }

void CMutexUtil::Unlock() { m_mutex.unlock(); }

CMutexLockUtil::CMutexLockUtil(CMutexUtil* mutex) : m_pMutex(mutex)
{
    if (m_pMutex != nullptr) {
        m_pMutex->Lock();
    }
}

CMutexLockUtil::~CMutexLockUtil()
{
    if (m_pMutex != nullptr) {
        m_pMutex->Unlock();
    }
}

}  // namespace zub
