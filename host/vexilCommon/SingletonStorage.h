#pragma once

// Included only where a CSingleton<T> is explicitly instantiated, so that its
// storage exists exactly once in the process.
#include "vexilCommon/Singleton.h"

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;

template <class T>
int32_t CSingleton<T>::m_nRef = 0;
