#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CStringUtil {
public:
    // Digits in lower case, '-' before a negative value. A base outside
    // 2..36 gives the empty text and *ok false.
    static std::string IntToString(int64_t value, bool* ok = nullptr, int base = 10);
    // White space around the number, then one optional sign, then at least
    // one digit of the base (2..36, letters in either case, no "0x" prefix).
    // A text that is anything else, "12abc" included, gives 0 and *ok false;
    // a value outside int32_t saturates to its bound with *ok false.
    static int32_t StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
    // Without " \t\r\n\v\f" at either end.
    static std::string stringTrimmed(const std::string& text);
};

}  // namespace zub
