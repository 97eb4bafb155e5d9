#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API IProcessUtil {
public:
    virtual std::string GetProcessName() = 0;
    virtual int32_t GetCurrentPid() = 0;

protected:
    ~IProcessUtil() = default;
};

// The process object; never null.
ZUB_API IProcessUtil* GetProcessUtil();

}  // namespace zub
