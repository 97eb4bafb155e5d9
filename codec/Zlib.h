// The zlib format (RFC 1950): the agent's compression and the server's bounded inflation.
#pragma once

#include <cstddef>
#include <string>

namespace codec {

// Level 6; empty when compression fails.
std::string ZlibCompress(const std::string& data);
// Inflates one zlib stream; false when it is malformed, truncated, has bytes
// after its end, or would inflate to more than maxOut bytes. out is then
// untouched. Beyond maxOut bytes of output nothing is allocated: the stream
// is measured before the output is.
bool ZlibInflate(const std::string& stream, std::string& out, size_t maxOut);

}  // namespace codec
