#pragma once

// The lines of source around each named frame of a read core.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "CoreStack.h"

namespace analysis {

struct SourceOptions {
    std::vector<std::string> sourceDirs;  // an operator's source trees
    bool debuginfod = true;               // ask DEBUGINFOD_URLS by build ID as well
    std::chrono::seconds budget{10};      // for all the fetching together
    int radius = 4;                       // lines before and after the frame's line
    size_t lineBytes = 200;               // each line cut there
    size_t frames = 64;                   // frames given context, the crashing thread's first
    size_t files = 32;                    // distinct files read
    size_t fileBytes = 16u << 20;         // a larger file is not read
    size_t totalBytes = 96u * 1024;       // all context together
};

// Sets each frame's context where its file and line are known and the file
// is found: under a source directory (never outside it: no "..", no
// symbolic link followed), else from the debuginfod servers by the frame's
// module's build ID. Frames past the bounds keep none.
void AddSourceContext(CoreStack& stack, const SourceOptions& options);

// The lines first..last (1-based) of the file at fd, each cut to lineBytes
// and made valid UTF-8, with a line's end ("\n", "\r\n") taken off; fewer
// when the file ends before. False when the file is larger than maxBytes.
bool ReadLines(int fd, int first, int last, size_t lineBytes, size_t maxBytes,
               std::vector<std::string>& lines);

}  // namespace analysis
