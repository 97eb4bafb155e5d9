/*
 * Keeps byte contents as files named by their SHA-256, so equal contents share one file. New
 * content goes through a Writer in the order Begin, Write, Finish, Commit: it is written to a
 * temporary file, hashed on the way and renamed to its digest only at the end. Opened with a
 * backing, the store hands the content to that backing, and the directory becomes a private cache
 * which Fetch refills, SweepCache thins out and the destructor removes. File operations go through
 * the open directory descriptor m_dirFd.
 */
#include "BlobStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "HexText.h"
#include "StoreRules.h"
#include "WriteAll.h"

namespace store {

namespace {

// The dot keeps a temporary name from passing IsBlobName, so an unfinished file is not listed or
// read as a blob.
constexpr char kTempPrefix[] = ".tmp-";
// A cached copy is read within moments of being asked for (a reader or a
// download opens it at once, and an open file outlives its removal).
constexpr int64_t kCacheUnusedMs = 5 * 60 * 1000;
constexpr int64_t kSweepPeriodMs = 30 * 1000;

// Empty when more than 16 bytes are asked for or the generator fails; 8 bytes give 16 digits.
std::string RandomHex(size_t bytes)
{
    unsigned char raw[16] = {};
    if (bytes > sizeof raw || RAND_bytes(raw, static_cast<int>(bytes)) != 1) {
        return std::string();
    }
    return text::LowerHex(std::string_view(reinterpret_cast<const char*>(raw), bytes));
}

// An exhausted quota counts as a full disk, so callers get kDiskFull for both.
bool IsDiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

int64_t StatMs(const struct stat& info)
{
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Wall-clock time, because it is compared with the files' modification times.
int64_t WallMs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The SHA-256 of what fd holds, read from its start.
bool DigestOfFile(int fd, std::string& sha256)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return false;
    }
    bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    off_t offset = 0;
    while (ok) {
        // pread takes its own offset, so hashing starts at byte 0 wherever earlier writes left the
        // descriptor, and does not move it.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Zero is the end of the file and a success; a negative result is a read error.
            ok = got == 0;
            break;
        }
        ok = EVP_DigestUpdate(context, buffer, static_cast<size_t>(got)) == 1;
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (ok) {
        sha256 = text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
    }
    return ok;
}

}  // namespace

BlobStore::~BlobStore()
{
    // The cache goes first: RemoveCache still needs m_dirFd.
    if (m_ownsDirectory) {
        RemoveCache();
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
}

void BlobStore::RemoveCache()
{
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and m_dirFd stays open.
    const int fd = ::dup(m_dirFd);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // The descriptor's offset is shared with every earlier listing.
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            ::unlinkat(m_dirFd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
    ::rmdir(m_directory.c_str());
}

bool BlobStore::OpenBacked(BlobBacking& backing, std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is unset or not an absolute path is passed over for /tmp.
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/vexil-blobs-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        error = "cannot create a private blob cache in " + pattern + ": " + ::strerror(errno);
        return false;
    }
    // mkdtemp has already made the directory and put its name into pattern; Open accepts it
    // because an existing directory is no error there.
    if (!Open(pattern, error)) {
        ::rmdir(pattern.c_str());
        return false;
    }
    // Set only after everything succeeded, so a failed call does not leave the store marked as
    // owner of a directory.
    m_backing = &backing;
    m_ownsDirectory = true;
    return true;
}

bool BlobStore::Open(const std::string& directory, std::string& error)
{
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + ::strerror(errno);
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_DIRECTORY refuses
    // anything but a directory.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + directory + ": " + ::strerror(errno);
        return false;
    }
    // The old descriptor is given up only once the new one is open, so a failed Open leaves the
    // store on its former directory.
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
    m_dirFd = fd;
    m_directory = directory;
    return true;
}

// Exactly 64 lower-case hex digits. No slash or dot can pass, so a checked name used with m_dirFd
// stays inside the directory.
bool BlobStore::IsBlobName(std::string_view name)
{
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

BlobStore::PutResult BlobStore::Put(std::string_view content, std::string& sha256,
                                    std::string& error)
{
    if (m_dirFd < 0) {
        error = "the blob directory is not open";
        return PutResult::kFailed;
    }
    const std::string name = text::Sha256Hex(content);
    struct stat info;
    // Without a backing, a regular file with this name and size is taken as the same content and
    // only its time is renewed. With one, the full path is run, since a cached file does not show
    // that the backing still has the content.
    if (m_backing == nullptr && ::fstatat(m_dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(content.size())) {
        ::utimensat(m_dirFd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        sha256 = name;
        return PutResult::kStored;
    }

    Writer writer;
    PutResult result = Begin(writer, error);
    if (result != PutResult::kStored) {
        return result;
    }
    std::string written;
    // On each early return the Writer's destructor closes and removes the temporary file.
    if (!writer.Write(content.data(), content.size())) {
        return writer.failure(error);
    }
    if (!writer.Finish(written, error)) {
        return PutResult::kFailed;
    }
    result = writer.Commit(error);
    if (result == PutResult::kStored) {
        sha256 = name;
    }
    return result;
}

// Owns the OpenSSL context. Copying is ruled out because two owners would free it twice.
struct BlobStore::Writer::Digest {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Digest() = default;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { EVP_MD_CTX_free(context); }
};

BlobStore::PutResult BlobStore::Begin(Writer& writer, std::string& error)
{
    // A Writer may be used again: what remains of its previous upload is removed first.
    writer.Discard();
    if (m_dirFd < 0) {
        error = "the blob directory is not open";
        return PutResult::kFailed;
    }
    writer.m_digest = std::make_unique<Writer::Digest>();
    if (writer.m_digest->context == nullptr ||
        EVP_DigestInit_ex(writer.m_digest->context, EVP_sha256(), nullptr) != 1) {
        error = "no digest for a blob";
        return PutResult::kFailed;
    }
    const std::string temp = kTempPrefix + RandomHex(8);
    // sizeof counts the terminating zero, so this is the length of the bare prefix: equality means
    // that RandomHex returned nothing.
    if (temp.size() == sizeof kTempPrefix - 1) {
        error = "no random name for a blob";
        return PutResult::kFailed;
    }
    const int fd =
        ::openat(m_dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kept at once, since building the message may change errno.
        const int saved = errno;
        error = "cannot create a blob in " + m_directory + ": " + ::strerror(saved);
        return IsDiskFull(saved) ? PutResult::kDiskFull : PutResult::kFailed;
    }
    // The writer holds a plain pointer to this store, which must therefore outlive it: Discard
    // unlinks through the store's descriptor.
    writer.m_blobs = this;
    writer.m_fd = fd;
    writer.m_temp = temp;
    return PutResult::kStored;
}

BlobStore::Writer::Writer() = default;

BlobStore::Writer::~Writer()
{
    Discard();
}

// May be called repeatedly. An empty m_temp means there is no temporary file to remove, either
// because none was made or because it has been renamed.
void BlobStore::Writer::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_blobs != nullptr && !m_temp.empty()) {
        ::unlinkat(m_blobs->m_dirFd, m_temp.c_str(), 0);
    }
    m_temp.clear();
    m_name.clear();
    m_size = 0;
    m_errno = 0;
}

bool BlobStore::Writer::Write(const char* data, size_t size)
{
    // The first error sticks: later writes fail with it and Finish refuses, so content with a gap
    // cannot be committed.
    if (m_fd < 0 || m_errno != 0) {
        m_errno = m_errno != 0 ? m_errno : EBADF;
        return false;
    }
    if (EVP_DigestUpdate(m_digest->context, data, size) != 1) {
        m_errno = EINVAL;
        return false;
    }
    if (!WriteAll(m_fd, std::string_view(data, size))) {
        // m_errno must not be 0 after a failure, since 0 means that all is well so far; EIO stands
        // in when errno says nothing.
        m_errno = errno != 0 ? errno : EIO;
        return false;
    }
    m_size += size;
    return true;
}

BlobStore::PutResult BlobStore::Writer::failure(std::string& error) const
{
    const std::string where = m_blobs != nullptr ? m_blobs->m_directory : std::string("the blobs");
    error = "cannot write a blob in " + where + ": " + ::strerror(m_errno);
    return IsDiskFull(m_errno) ? PutResult::kDiskFull : PutResult::kFailed;
}

// Closes the digest and fixes the final name, but leaves the file under its temporary one. A
// non-empty m_name is what lets Commit go ahead.
bool BlobStore::Writer::Finish(std::string& sha256, std::string& error)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_fd < 0 || m_errno != 0 || EVP_DigestFinal_ex(m_digest->context, digest, &length) != 1) {
        error = "the blob was not written whole";
        return false;
    }
    m_name = text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
    sha256 = m_name;
    return true;
}

BlobStore::PutResult BlobStore::Writer::Commit(std::string& error)
{
    // After a successful Commit the descriptor is closed, so a second call ends here.
    if (m_fd < 0 || m_name.empty()) {
        error = "the blob was not finished";
        return PutResult::kFailed;
    }
    const int dirFd = m_blobs->m_dirFd;
    if (m_blobs->m_backing != nullptr) {
        // The database keeps it durably; the file stays as a cached copy.
        const BlobBacking::Kept kept =
            m_blobs->m_backing->KeepContent(m_name, m_fd, m_size, WallMs(), error);
        if (kept != BlobBacking::Kept::kKept) {
            Discard();
            return PutResult::kFailed;
        }
        ::close(m_fd);
        m_fd = -1;
        // A failed rename is no error here, as the backing already holds the content. m_temp then
        // stays set and Discard removes the file; the next read fetches it again.
        if (::renameat(dirFd, m_temp.c_str(), dirFd, m_name.c_str()) == 0) {
            m_temp.clear();
        }
        Discard();
        m_blobs->SweepCache(WallMs());
        return PutResult::kStored;
    }
    struct stat info;
    // The same content may have been stored while this upload ran; the existing file is kept and
    // the temporary one dropped.
    if (::fstatat(dirFd, m_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == m_size) {
        ::utimensat(dirFd, m_name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        Discard();
        return PutResult::kStored;
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file with missing content.
    const bool synced = ::fsync(m_fd) == 0;
    // Taken before close, which may overwrite errno.
    m_errno = synced ? 0 : errno;
    ::close(m_fd);
    m_fd = -1;
    if (!synced || ::renameat(dirFd, m_temp.c_str(), dirFd, m_name.c_str()) != 0) {
        m_errno = synced ? errno : m_errno;
        // The message comes before Discard, which resets m_errno to 0.
        const PutResult result = failure(error);
        Discard();
        return result;
    }
    m_temp.clear();
    // The rename is an entry in the directory, so the directory is synced too before success is
    // reported.
    if (::fsync(dirFd) != 0) {
        error = "cannot sync " + m_blobs->m_directory + ": " + ::strerror(errno);
        return PutResult::kFailed;
    }
    return PutResult::kStored;
}

bool BlobStore::Read(const std::string& sha256, std::string& content, std::string& error) const
{
    if (!IsBlobName(sha256)) {
        error = "not a blob name";
        return false;
    }
    std::string path;
    // The path itself is not used: the call makes sure a cached copy exists for the openat below.
    if (m_backing != nullptr && !LocalPath(sha256, path, error)) {
        return false;
    }
    const int fd = ::openat(m_dirFd, sha256.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open blob " + sha256 + ": " + ::strerror(errno);
        return false;
    }
    // Cleared only once the file is open. A read error further on leaves a partial content, so it
    // counts only when the result is true.
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read blob " + sha256 + ": " + ::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}

bool BlobStore::Exists(const std::string& sha256) const
{
    int64_t modifiedMs = 0;
    return ModifiedMs(sha256, modifiedMs);
}

bool BlobStore::ModifiedMs(const std::string& sha256, int64_t& modifiedMs) const
{
    if (!IsBlobName(sha256)) {
        return false;
    }
    if (m_backing != nullptr) {
        BlobEntry entry;
        bool found = false;
        std::string error;
        // A failing backing looks the same to the caller as a missing blob; the error text is not
        // passed on.
        if (!m_backing->HasContent(sha256, entry, found, error) || !found) {
            return false;
        }
        modifiedMs = entry.modifiedMs;
        return true;
    }
    struct stat info;
    if (::fstatat(m_dirFd, sha256.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    modifiedMs = StatMs(info);
    return true;
}

bool BlobStore::Remove(const std::string& sha256, int64_t untouchedBeforeMs)
{
    if (!IsBlobName(sha256)) {
        return false;
    }
    if (m_backing != nullptr) {
        std::string error;
        // The backing decides, given the time limit. If it refuses, the cached copy stays as well.
        if (!m_backing->DropContent(sha256, untouchedBeforeMs, error)) {
            return false;
        }
    }
    // A file already gone counts as removed, as happens when a sweep took the cached copy earlier.
    return ::unlinkat(m_dirFd, sha256.c_str(), 0) == 0 || errno == ENOENT;
}

bool BlobStore::LocalPath(const std::string& sha256, std::string& path, std::string& error) const
{
    if (!IsBlobName(sha256)) {
        error = "not a blob name";
        return false;
    }
    // Swept before the lookup, so that this call's own sweep cannot remove the copy whose path it
    // returns.
    SweepCache(WallMs());
    struct stat info;
    const bool cached = ::fstatat(m_dirFd, sha256.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(info.st_mode);
    // A new modification time restarts the five minutes of kCacheUnusedMs, so a copy in use is not
    // swept.
    if (cached && m_backing != nullptr) {
        ::utimensat(m_dirFd, sha256.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
    if (!cached && (m_backing == nullptr || !Fetch(sha256, error))) {
        if (m_backing == nullptr) {
            error = "no blob " + sha256;
        }
        return false;
    }
    path = PathOf(sha256);
    return true;
}

// Fills a temporary file and renames it once checked, so that a reader does not see a half-filled
// copy. Two fetches of one blob use separate files, and the later rename replaces the copy with
// equal bytes.
bool BlobStore::Fetch(const std::string& sha256, std::string& error) const
{
    const std::string temp = kTempPrefix + RandomHex(8);
    const int fd =
        ::openat(m_dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create a file in " + m_directory + ": " + ::strerror(errno);
        return false;
    }
    bool found = false;
    std::string digest;
    bool ok = m_backing->FetchContent(sha256, fd, found, error);
    if (ok && !found) {
        error = "no blob " + sha256;
        ok = false;
    }
    // What comes back must be what was kept under that name.
    if (ok && (!DigestOfFile(fd, digest) || digest != sha256)) {
        error = "blob " + sha256 + " came back with other content";
        ok = false;
    }
    ::close(fd);
    if (ok && ::renameat(m_dirFd, temp.c_str(), m_dirFd, sha256.c_str()) != 0) {
        error = "cannot keep blob " + sha256 + " in " + m_directory + ": " + ::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlinkat(m_dirFd, temp.c_str(), 0);
    }
    return ok;
}

std::vector<BlobStore::Entry> BlobStore::List(int64_t nowMs, int64_t staleMs)
{
    std::vector<Entry> entries;
    if (m_backing != nullptr) {
        // Forced, whatever the time since the last sweep. It deals with leftover temporary files
        // as well, by its own limits and not by staleMs.
        SweepCache(nowMs, true);
        (void)staleMs;
        std::string error;
        if (!m_backing->ListContent(entries, error)) {
            entries.clear();
        }
        return entries;
    }
    const int fd = ::dup(m_dirFd);
    if (fd < 0) {
        return entries;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return entries;
    }
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        struct stat info;
        if (::fstatat(m_dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) {
            // Writing renews the time, so this counts from the last write: with staleMs 1000, a
            // file last written 1500 ms ago is removed and one of 800 ms stays.
            if (nowMs - StatMs(info) > staleMs) {
                ::unlinkat(m_dirFd, entry->d_name, 0);
            }
            continue;
        }
        // Files with other names are neither listed nor removed.
        if (IsBlobName(name)) {
            entries.push_back(
                {std::string(name), static_cast<int64_t>(info.st_size), StatMs(info)});
        }
    }
    ::closedir(dir);
    return entries;
}

void BlobStore::SweepCache(int64_t nowMs, bool now) const
{
    int64_t last = m_sweptMs.load();
    // Of several threads that read the same last time, only the one whose exchange succeeds
    // sweeps. With a last sweep at 100000, a call at 120000 returns, as 20000 is below the period
    // of 30000; one at 130000 may go ahead.
    if (m_backing == nullptr || (!now && (nowMs - last < kSweepPeriodMs ||
                                          !m_sweptMs.compare_exchange_strong(last, nowMs)))) {
        return;
    }
    // Needed for a forced sweep, which skips the exchange; after an exchange it stores the same
    // value again.
    m_sweptMs = nowMs;
    const int fd = ::dup(m_dirFd);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // The descriptor's offset is shared with every earlier listing.
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        struct stat info;
        if (::fstatat(m_dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        // Temporary files and finished copies have separate limits: a copy untouched for six
        // minutes is past its five and goes, while a temporary file is held to kBlobGraceMs.
        const bool temp = name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0;
        // An upload may be written for a while; a copy is used at once.
        if ((temp && nowMs - StatMs(info) > kBlobGraceMs) ||
            (IsBlobName(name) && nowMs - StatMs(info) > kCacheUnusedMs)) {
            ::unlinkat(m_dirFd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// Only builds the text and does not look for the file; a name that is not a blob's gives an empty
// path.
std::string BlobStore::PathOf(const std::string& sha256) const
{
    return IsBlobName(sha256) ? m_directory + "/" + sha256 : std::string();
}

}  // namespace store
