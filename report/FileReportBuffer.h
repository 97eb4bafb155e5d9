#pragma once

#include <cstddef>
#include <string>

// The largest body that a file upload posts.
constexpr size_t kFileReportBodyLimit = 0xF00000;

// The file report of data under name, ready to post: the envelope around the
// encrypted record. Empty when it cannot be built. data is taken by value so
// that a caller can hand its buffer over: it is released once compressed, and
// each later stage once the next one exists.
std::string BuildFileReportBuffer(std::string data, const std::string& name);
