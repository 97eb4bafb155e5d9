#pragma once

// Writing a whole buffer to a descriptor, across short writes.

#include <string_view>

namespace store {

// Writes all of content to fd, again after a signal or a short write; false
// with errno set when a write fails.
bool WriteAll(int fd, std::string_view content);

}  // namespace store
