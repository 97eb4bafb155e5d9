#pragma once

#include <cstddef>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CZipUtil {
public:
    // The zlib format (RFC 1950), level 6; empty when compression fails.
    static std::string zlibCompress(const std::string& data);
    // Inflates one zlib stream; false when it is malformed, truncated, has
    // bytes after its end, or would inflate to more than maxOut bytes. out is
    // then untouched. Beyond maxOut bytes of output nothing is allocated: the
    // stream is measured before the output is.
    static bool zlibUncompress(const std::string& stream, std::string& out, size_t maxOut);
};

}  // namespace zub
