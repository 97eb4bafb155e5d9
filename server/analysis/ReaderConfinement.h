#pragma once

#include <string>
#include <vector>

namespace analysis {

// The core reader's view of the file system, enforced by the kernel
// (Landlock) on the process itself and every child it would have: what
// libdwfl opens on its own, such as a path a dump names, is refused by the
// kernel too.
struct ReaderFileView {
    std::vector<std::string> readable;  // files, or directories with all under them
    std::vector<std::string> writable;  // directories it may also write under
};

// Confines the calling process for good. False, with why, when the kernel
// offers no Landlock or refused the rules; the process is then as before.
bool ConfineReaderFiles(const ReaderFileView& view, std::string& why);

// Whether this kernel confines a reader so; why when not.
bool ReaderConfinementAvailable(std::string& why);

}  // namespace analysis
