#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API IProcessUtil {
public:
    // The kernel's name of the process (/proc/self/comm, at most 15 bytes),
    // else the program's file name.
    virtual std::string GetProcessName() = 0;
    virtual int32_t GetCurrentPid() = 0;

protected:
    ~IProcessUtil() = default;
};

// The process object; never null.
ZUB_API IProcessUtil* GetProcessUtil();

}  // namespace zub
