#pragma once

#include <cstddef>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CZipUtil {
public:
    // The zlib format (RFC 1950); empty when compression fails.
    static std::string zlibCompress(const std::string& data);
    // Inflates a zlib stream; false when it is malformed, truncated, or would
    // inflate to more than maxOut bytes. out is then untouched.
    static bool zlibUncompress(const std::string& stream, std::string& out, size_t maxOut);
};

}  // namespace zub
