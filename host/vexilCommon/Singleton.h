#pragma once

#include <cstdint>

// One object per process for every shared object loaded in it: the static
// members are defined only in libvexilCommon (explicit instantiations), so the
// agent and the libraries it loads all see the same m_pInstance.
template <class T>
class __attribute__((visibility("default"))) CSingleton {
public:
    // The object, or null when nobody has created it. Creates nothing.
    static T* GetInstance() { return m_pInstance; }

    // Creates the object on first use and counts a reference. Takes no lock:
    // create the object before other threads use the singleton. Once it
    // exists, threads may call this at once: the count is a plain integer,
    // but it is raised atomically.
    static T* NewInstance()
    {
        if (m_pInstance == nullptr) {
            m_pInstance = new T();
        }
        __atomic_fetch_add(&m_nRef, 1, __ATOMIC_RELAXED);
        return m_pInstance;
    }

    static T* m_pInstance;
    static int32_t m_nRef;
};
