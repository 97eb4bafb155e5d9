#include <pthread.h>

#include <ctime>
#include <new>
#include <string>

#include "ReportError.h"
#include "zubUtil/MutexUtil.h"

namespace {

// The gate's mutex, safe across fork(). Just before a fork the forking thread
// takes it, so that no other thread holds it at the moment the child is made
// and the child's gate is whole; the parent then releases it. The child does
// not release a mutex that a thread of another process took (how a host's
// mutex takes that is the host's business): it starts a fresh one in the
// other slot and leaves the held one where it is.
class GateMutex {
public:
    GateMutex() : m_active(new (m_slots[0]) zub::CMutexUtil()) {}
    ~GateMutex()
    {
        m_alive = false;
        m_active->~CMutexUtil();
    }
    GateMutex(const GateMutex&) = delete;
    GateMutex& operator=(const GateMutex&) = delete;

    zub::CMutexUtil* get() { return m_active; }

    void HoldForFork()
    {
        // A fork while the library is being unloaded finds no gate to hold.
        if (!m_alive) {
            return;
        }
        try {
            m_forkLock = new (m_forkLockSlot) zub::CMutexLockUtil(m_active);
        } catch (...) {
            m_forkLock = nullptr;
        }
    }

    void ReleaseInParent()
    {
        if (m_forkLock != nullptr) {
            m_forkLock->~CMutexLockUtil();
            m_forkLock = nullptr;
        }
    }

    void RenewInChild()
    {
        if (m_forkLock == nullptr) {
            return;
        }
        m_forkLock = nullptr;
        void* spare = m_active == Slot(0) ? m_slots[1] : m_slots[0];
        try {
            m_active = new (spare) zub::CMutexUtil();
        } catch (...) {
            // Without a mutex of its own the child keeps the held one.
        }
    }

private:
    zub::CMutexUtil* Slot(int index) { return reinterpret_cast<zub::CMutexUtil*>(m_slots[index]); }

    alignas(zub::CMutexUtil) unsigned char m_slots[2][sizeof(zub::CMutexUtil)];
    zub::CMutexUtil* m_active;
    alignas(zub::CMutexLockUtil) unsigned char m_forkLockSlot[sizeof(zub::CMutexLockUtil)];
    zub::CMutexLockUtil* m_forkLock = nullptr;
    bool m_alive = true;
};

// Constructed in this order when the library is loaded, destroyed in reverse.
std::string g_gateText;
GateMutex g_gateMutex;
int64_t g_gateTime = 0;

void HoldGateForFork()
{
    g_gateMutex.HoldForFork();
}
void ReleaseGateInParent()
{
    g_gateMutex.ReleaseInParent();
}
void RenewGateInChild()
{
    g_gateMutex.RenewInChild();
}

// Registered once the gate exists; unregistered when the library is unloaded.
const int g_gateForkHandlers =
    pthread_atfork(&HoldGateForFork, &ReleaseGateInParent, &RenewGateInChild);

constexpr int64_t kRepeatWindowSeconds = 3600;

int64_t Now()
{
    return static_cast<int64_t>(::time(nullptr));
}

}  // namespace

void SetReportError(const std::string& text)
{
    const int64_t now = Now();
    try {
        zub::CMutexLockUtil lock(g_gateMutex.get());
        g_gateText = text;
        g_gateTime = now;
    } catch (...) {
        // Out of memory: the gate keeps its earlier entry.
    }
}

bool IsReportError(const std::string& text)
{
    const int64_t now = Now();
    zub::CMutexLockUtil lock(g_gateMutex.get());
    if (text != g_gateText) {
        return true;
    }
    return now - g_gateTime > kRepeatWindowSeconds;
}
