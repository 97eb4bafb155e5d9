#include "zubUtil/FileCom.h"
#include "internal/PathText.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace zub {

CFileCom::CFileCom(const std::string& path) : m_path(path) {}

CFileCom::~CFileCom()
{
    close();
}

bool CFileCom::open(FileComOpenFlag flag)
{
    close();
    if (flag != FILECOM_OPEN_READ) {
        errno = EINVAL;
        return false;
    }
    if (NamesNoFile(m_path)) {
        return false;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads
    // then block as usual.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    m_fd = fd;
    return true;
}

bool CFileCom::seek(int64_t offset, FileComSeekFlag origin)
{
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
        case FILECOM_SEEK_BEGIN:
            whence = SEEK_SET;
            break;
        case FILECOM_SEEK_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILECOM_SEEK_END:
            whence = SEEK_END;
            break;
        default:
            errno = EINVAL;
            return false;
    }
    // lseek refuses a negative result on ordinary files; a few special files
    // accept one, and it is refused here as well.
    const off_t position = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (position < 0) {
        if (position != -1) {
            errno = EINVAL;
        }
        return false;
    }
    return true;
}

bool CFileCom::read(void* buffer, uint32_t count, uint32_t* bytesRead)
{
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    if (buffer == nullptr && count > 0) {
        errno = EFAULT;
        return false;
    }
    ssize_t n = 0;
    do {
        n = ::read(m_fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    if (bytesRead != nullptr) {
        *bytesRead = static_cast<uint32_t>(n);
    }
    return true;
}

void CFileCom::close()
{
    if (m_fd >= 0) {
        // Linux releases the descriptor even when close reports EINTR, so it
        // is never closed twice.
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace zub
