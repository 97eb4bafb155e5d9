#pragma once

#include <string>

namespace analysis {

// How the core reader opens a file: read-only, never through a final
// symbolic link, never blocking on a FIFO or a device, and only when it is a
// regular file. -1 with why otherwise.
int OpenRegularFile(const std::string& path, std::string& why);

// True for one path component a dump may name ("libc.so.6"): not empty,
// no slash, not "." or "..". Names out of a core are looked up in the
// operator's directories as such, never joined as paths.
bool IsPlainFileName(const std::string& name);

}  // namespace analysis
