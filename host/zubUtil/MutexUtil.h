/*
 * Wraps a std::mutex behind explicit Lock and Unlock calls, which a scoped guard pairs up.
 */
#pragma once

#include <mutex>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CMutexUtil {
public:
    CMutexUtil();
    ~CMutexUtil();
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    // Not recursive: a thread must not call this while it already holds the mutex.
    void Lock();
    void Unlock();

private:
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction.
class ZUB_API CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil* mutex);
    ~CMutexLockUtil();
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    // Not owned; unless null, it must outlive the guard.
    CMutexUtil* m_pMutex;
};

}  // namespace zub
