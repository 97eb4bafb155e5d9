#pragma once

#include <cstddef>
#include <string>

namespace host_info {

// The whole content of a small file, /proc files included (whose size stat
// does not tell). False when it cannot be read or is longer than limit.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text);

}  // namespace host_info
