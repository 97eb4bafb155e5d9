#include "vexilCommon/FileText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace host_info {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

bool ReadSmallFile(const std::string& path, size_t limit, std::string& text)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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
        if (static_cast<size_t>(got) > limit - content.size()) {
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    text.swap(content);
    return true;
}

}  // namespace host_info
