#pragma once

#include <cerrno>
#include <string>

// The system reads a path up to its first NUL byte, so a path holding one
// would name another file than its text: it names none (errno EINVAL).
// Shared by the stand-in's own sources; not part of the agent libraries'
// interface.
inline bool NamesNoFile(const std::string& path)
{
    if (path.find('\0') == std::string::npos) {
        return false;
    }
    errno = EINVAL;
    return true;
}
