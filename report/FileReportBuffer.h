#pragma once

#include <cstddef>
#include <string>

// The largest body that a file upload posts.
constexpr size_t kFileReportBodyLimit = 0xF00000;

// A packed file report: the body, ready to post, and its length. When the body
// would be longer than the limit it was packed against, only its length is
// known and the text is empty.
struct FileReportBody {
    std::string text;
    size_t size = 0;
};

// The file report of data under name. data is taken by value so that a caller
// can hand its buffer over: it is released once compressed, and each later
// stage once the next one exists. A body that would exceed bodyLimit is not
// built at all. False when it cannot be packed.
bool BuildFileReportBuffer(std::string data, const std::string& name, size_t bodyLimit,
                           FileReportBody& body);
