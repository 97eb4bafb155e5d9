#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CStringUtil {
public:
    static std::string IntToString(int64_t value, bool* ok = nullptr, int base = 10);
    // No number gives 0; out-of-range values saturate. *ok tells which.
    static int32_t StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
    // Without white space at either end.
    static std::string stringTrimmed(const std::string& text);
};

}  // namespace zub
