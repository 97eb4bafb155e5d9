#include "zubUtil/FileUtil.h"
#include "internal/PathText.h"
#include "internal/ReplaceFile.h"
#include "internal/ScopedFd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace zub {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Writes are split so that one call never asks for more than the kernel
// transfers at once anyway.
constexpr size_t kWriteChunk = size_t{1} << 30;
// Rounds of taking the temporary file: with the wait between them, about
// two seconds for another writer to finish.
constexpr int kTempAttempts = 400;
constexpr useconds_t kLockWaitUs = 5000;
// Room left for the temporary name's prefix and suffix within NAME_MAX.
constexpr size_t kTempBaseMax = 200;

// Opens a regular file for reading. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer; such a file is then refused. On regular files the
// flag has no effect.
int OpenRegularForRead(const std::string& path, uint64_t* size)
{
    if (NamesNoFile(path)) {
        return -1;
    }
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd.release();
}

ssize_t ReadRetrying(int fd, char* buffer, size_t count)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, std::min(left, kWriteChunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// One temporary name per target: a writer killed before its rename leaves
// this one file, which the next writer takes over, so that no number of
// kills leaves more.
std::string TempName(const std::string& dir, const std::string& base)
{
    std::string name = dir;
    name += "/.";
    name.append(base, 0, kTempBaseMax);
    name += ".tmp";
    return name;
}

// The target's temporary file, opened, emptied and locked against the other
// writers of the target. A stale file of a killed writer is reused; anything
// else found under the name (a link, a FIFO, another user's file) is removed
// first. Another writer holds the lock only while it writes; a lock that
// stays taken beyond a bounded wait fails the write with EWOULDBLOCK.
int OpenLockedTemp(const std::string& temp)
{
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        ScopedFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            if ((errno == ELOOP || errno == ENXIO || errno == EACCES || errno == EPERM) &&
                ::unlink(temp.c_str()) == 0) {
                continue;
            }
            return -1;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                return -1;
            }
            ::usleep(kLockWaitUs);
            continue;
        }
        // The name may have been renamed to the target, or replaced, between
        // the open and the lock: then this is no longer the temporary file.
        struct stat held;
        struct stat named;
        if (::fstat(fd.get(), &held) != 0) {
            return -1;
        }
        if (::lstat(temp.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            continue;
        }
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid() || held.st_nlink != 1) {
            if (::unlink(temp.c_str()) != 0) {
                return -1;
            }
            continue;
        }
        if (::ftruncate(fd.get(), 0) != 0) {
            return -1;
        }
        return fd.release();
    }
    errno = EWOULDBLOCK;
    return -1;
}

bool SyncDirectory(const std::string& dir)
{
    ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    // Some file systems cannot sync a directory and say so with EINVAL; the
    // rename is then as durable as they make it.
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

bool WriteNewFileImpl(const std::string& path, const std::string& text, bool sync)
{
    if (NamesNoFile(path)) {
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        errno = path.empty() ? ENOENT : EISDIR;
        return false;
    }

    const std::string temp = TempName(dir, base);
    ScopedFd fd(OpenLockedTemp(temp));
    if (!fd.valid()) {
        return false;
    }
    // The lock lives on in this second descriptor until the rename is done:
    // closing the first reports a late write error, and must not let another
    // writer empty the file before it is in place.
    const ScopedFd lock(::dup(fd.get()));
    if (!lock.valid()) {
        return false;
    }

    const bool written = WriteAll(fd.get(), text) && (!sync || ::fsync(fd.get()) == 0) &&
                         fd.closeChecked() && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!written) {
        const int saved = errno;
        fd.reset();
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return !sync || SyncDirectory(dir);
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path)
{
    if (NamesNoFile(path)) {
        return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t CFileUtil::GetFileSize(const std::string& path)
{
    if (NamesNoFile(path)) {
        return kNoSize;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return kNoSize;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return kNoSize;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& content, uint64_t limit)
{
    try {
        uint64_t announced = 0;
        ScopedFd fd(OpenRegularForRead(path, &announced));
        if (!fd.valid()) {
            return false;
        }
        if (announced > limit) {
            errno = EFBIG;
            return false;
        }
        // Holding limit + 1 bytes proves the file too large, so no more is
        // ever read. The size from stat is only a first guess: /proc files
        // announce 0, and a file may grow while it is read.
        const size_t most = limit < SIZE_MAX ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
        const size_t first = announced > 0 ? static_cast<size_t>(announced) + 1 : 4096;
        std::string data(std::min(first, most), '\0');
        size_t got = 0;
        for (;;) {
            if (got == data.size()) {
                if (got >= most) {
                    errno = EFBIG;
                    return false;
                }
                data.resize(std::min(most, std::max(got * 2, kReadChunk)));
            }
            const ssize_t n = ReadRetrying(fd.get(), &data[got], data.size() - got);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        data.resize(got);
        content.swap(data);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   uint32_t limit)
{
    try {
        uint64_t announced = 0;
        ScopedFd fd(OpenRegularForRead(path, &announced));
        if (!fd.valid()) {
            return false;
        }
        std::vector<std::string> result;
        std::string current;
        std::vector<char> chunk(kReadChunk);
        bool atEnd = false;
        while (result.size() < limit && !atEnd) {
            const ssize_t n = ReadRetrying(fd.get(), chunk.data(), chunk.size());
            if (n < 0) {
                return false;
            }
            atEnd = n == 0;
            const char* cursor = chunk.data();
            const char* const end = cursor + n;
            while (cursor < end && result.size() < limit) {
                const char* const lineEnd = std::find(cursor, end, '\n');
                current.append(cursor, lineEnd);
                if (lineEnd == end) {
                    break;
                }
                result.push_back(std::move(current));
                current.clear();
                cursor = lineEnd + 1;
            }
        }
        if (atEnd && !current.empty() && result.size() < limit) {
            result.push_back(std::move(current));
        }
        lines.swap(result);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool ReplaceFileContent(const std::string& path, const std::string& text, bool sync)
{
    try {
        return WriteNewFileImpl(path, text, sync);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool CFileUtil::RemoveFile(const std::string& path)
{
    if (NamesNoFile(path)) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace zub
