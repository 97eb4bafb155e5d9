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
    // call it before other threads use the singleton.
    static T* NewInstance()
    {
        if (m_pInstance == nullptr) {
            m_pInstance = new T();
        }
        ++m_nRef;
        return m_pInstance;
    }

    static T* m_pInstance;
    static int32_t m_nRef;
};
