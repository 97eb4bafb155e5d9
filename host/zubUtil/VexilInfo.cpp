#include "zubUtil/VexilInfo.h"
#include "internal/ScopedFd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "zubUtil/ToolUtil.h"

// The UUID file holds the 36-character text, optionally followed by one
// newline (it is written with one). Anything else is replaced by a new UUID.
// Creation is serialised between processes by an advisory lock on conf/;
// where locks do not work, link(2) still lets only one creator win.

namespace zub {
namespace {

constexpr size_t kUuidLength = 36;
constexpr mode_t kConfDirMode = 0755;
constexpr mode_t kUuidFileMode = 0644;

bool IsLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 lowercase hex digits, version 4, RFC 4122 variant.
bool IsVersion4Uuid(std::string_view text)
{
    if (text.size() != kUuidLength) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsLowerHex(text[i])) {
            return false;
        }
    }
    return text[14] == '4' &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// The UUID that the file holds; empty when it is missing, unreadable or
// malformed.
std::string ReadUuidFile(const std::string& path)
{
    const ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return {};
    }
    // One byte more than a well-formed file holds, to see a longer one.
    char buffer[kUuidLength + 2];
    size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = read(fd.get(), buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {};
        }
        if (n == 0) {
            break;
        }
        size += static_cast<size_t>(n);
    }
    std::string_view text(buffer, size);
    if (text.size() == kUuidLength + 1 && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return IsVersion4Uuid(text) ? std::string(text) : std::string();
}

std::string NewUuid()
{
    // From the kernel: the crypto library's generator may wait, in a forked
    // child, for a lock that a thread of the parent held at the fork.
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return {};
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[kUuidLength + 1];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
             bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, kUuidLength);
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A complete, synced file in dir holding text; its path, or empty.
std::string WriteTemporaryFile(const std::string& dir, std::string_view text)
{
    std::string path = dir + "/.vexil.uuid.XXXXXX";
    const ScopedFd fd(mkostemp(&path[0], O_CLOEXEC));
    if (!fd.valid()) {
        return {};
    }
    if (fchmod(fd.get(), kUuidFileMode) != 0 || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

// Puts the temporary file at path: link(2) never replaces a file that
// another creator placed first; only a malformed file is renamed over.
bool PlaceFile(const std::string& temporary, const std::string& path)
{
    if (link(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    return !ReadUuidFile(path).empty() || rename(temporary.c_str(), path.c_str()) == 0;
}

// Puts a new UUID in place unless a valid one appeared meanwhile; the UUID
// the file holds afterwards, or empty.
std::string CreateUuidFile(const std::string& confDir, const std::string& path)
{
    if (mkdir(confDir.c_str(), kConfDirMode) != 0 && errno != EEXIST) {
        return {};
    }
    const ScopedFd dir(open(confDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return {};
    }
    // Serialises creators; held until dir is closed. Without the lock (a file
    // system that refuses it) a missing file is still created only once.
    int locked;
    do {
        locked = flock(dir.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);

    std::string existing = ReadUuidFile(path);
    if (!existing.empty()) {
        return existing;
    }
    const std::string uuid = NewUuid();
    if (uuid.empty()) {
        return {};
    }
    const std::string temporary = WriteTemporaryFile(confDir, uuid + "\n");
    if (temporary.empty()) {
        return {};
    }
    const bool placed = PlaceFile(temporary, path);
    unlink(temporary.c_str());
    if (!placed) {
        return {};
    }
    fsync(dir.get());
    // Whoever won, the file now tells the value.
    return ReadUuidFile(path);
}

// The UUID once known, in plain characters so that it outlives every static
// destructor. Without a lock, so that a child forked while another thread
// looked the UUID up finds nothing held: the first thread to claim the cache
// fills it; every other one meanwhile reads the file itself, which names
// the same UUID.
enum CacheState : int { kEmpty, kFilling, kFilled };
std::atomic<int> g_cacheState{kEmpty};
char g_cachedUuid[kUuidLength + 1];

}  // namespace

std::string CVexilInfo::GetVexilUuid()
{
    try {
        if (g_cacheState.load(std::memory_order_acquire) == kFilled) {
            return std::string(g_cachedUuid, kUuidLength);
        }
        std::string dir = CToolUtil::GetApplicationDirPath();
        if (dir.empty()) {
            dir = ".";
        }
        const std::string confDir = dir + "/conf";
        const std::string path = confDir + "/vexil.uuid";
        std::string uuid = ReadUuidFile(path);
        if (uuid.empty()) {
            uuid = CreateUuidFile(confDir, path);
        }
        int expected = kEmpty;
        if (!uuid.empty() && g_cacheState.compare_exchange_strong(expected, kFilling)) {
            memcpy(g_cachedUuid, uuid.data(), kUuidLength);
            g_cacheState.store(kFilled, std::memory_order_release);
        }
        return uuid;
    } catch (...) {
        return {};
    }
}

}  // namespace zub
