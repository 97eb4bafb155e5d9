#include "zubUtil/FileUtil.h"
#include "internal/PathText.h"
#include "internal/ScopedFd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
constexpr int kTempNameAttempts = 16;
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

uint64_t RandomBits()
{
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
    // Without entropy the name need only differ from other writers' names;
    // O_EXCL catches what this misses.
    static std::atomic<uint64_t> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
           static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
}

std::string TempName(const std::string& dir, const std::string& base)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = dir;
    name += "/.";
    name.append(base, 0, kTempBaseMax);
    name += ".tmp-";
    uint64_t bits = RandomBits();
    for (int i = 0; i < 16; ++i) {
        name += kDigits[bits & 0x0F];
        bits >>= 4;
    }
    return name;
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

    std::string temp;
    ScopedFd fd(-1);
    for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
        temp = TempName(dir, base);
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) {
            return false;
        }
    }
    if (!fd.valid()) {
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

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool sync)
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
