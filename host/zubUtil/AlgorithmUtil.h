#pragma once

#include <cstddef>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CAlgorithmUtil {
public:
    // The payload cipher; docs/wire-format.md gives the format. The key must be
    // exactly 8 characters in 0x20..0x7E. On false, cipher is untouched.
    static bool xxAesEncrypt(const std::string& key, const std::string& plain, std::string& cipher);
    // The inverse, with the tag checked. On false, plain is untouched.
    static bool xxAesDecrypt(const std::string& key, const std::string& cipher, std::string& plain);

    // Lowercase hex digits.
    static std::string toHex(const std::string& bytes);
    // False on odd length or a non-hex digit; out is then untouched.
    static bool fromHex(const std::string& hex, std::string& out);

    // Standard alphabet, with padding, on one line.
    static std::string toBase64(const std::string& bytes);
    // False on a character outside the alphabet or bad padding.
    static bool fromBase64(const std::string& text, std::string& out);
};

}  // namespace zub
