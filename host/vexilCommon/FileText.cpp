/*
 * Reads in chunks of up to 4096 bytes until end of file into a local string, which replaces text
 * only on success, so a failed read leaves text as it was.
 */
#include "vexilCommon/FileText.h"
#include "internal/ScopedFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace host_info {
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text)
{
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        // content never exceeds limit, so this subtraction cannot wrap; with a limit of 64 and 60
        // bytes held, 5 more fail.
        if (static_cast<size_t>(got) > limit - content.size()) {
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    text.swap(content);
    return true;
}

}  // namespace host_info
