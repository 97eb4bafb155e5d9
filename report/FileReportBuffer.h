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
    // The compression gave nothing for non-empty data (out of memory): the
    // report was still packed, with empty "logdata", but it carries nothing
    // of the file.
    bool contentLost = false;
};

// The file report of data under name, encrypted with payloadKey (the key of
// the settings that the caller posts with: a report reads its settings once).
// data is taken by value so that a caller can hand its buffer over: it is
// released once compressed, and each later stage once the next one exists.
// A body that would exceed bodyLimit is not built at all. False when it
// cannot be packed.
bool BuildFileReportBuffer(std::string data, const std::string& name, const std::string& payloadKey,
                           size_t bodyLimit, FileReportBody& body);
