#pragma once

// Content files (core dumps, memory maps, log tails) kept by their SHA-256.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct BlobEntry {
    std::string sha256;
    int64_t size = 0;
    int64_t modifiedMs = 0;
};

// Where content lives when it is not kept as files on a volume: a database
// that every server reaches. The blob directory is then a private cache of
// this server's own (uploads being written, contents a reader needs as a
// file), and what is kept, shared and pruned is here.
class BlobBacking {
public:
    virtual ~BlobBacking() = default;
    enum class Kept { kKept, kFailed, kUnavailable };
    // Keeps size bytes read from fd (from its start), named sha256, durably
    // before it returns kKept; content already kept is not written again,
    // but its time is renewed.
    virtual Kept KeepContent(const std::string& sha256, int fd, uint64_t size, int64_t nowMs,
                             std::string& error) = 0;
    // Writes the content to fd piece by piece; found false when not kept.
    virtual bool FetchContent(const std::string& sha256, int fd, bool& found,
                              std::string& error) = 0;
    virtual bool HasContent(const std::string& sha256, BlobEntry& entry, bool& found,
                            std::string& error) = 0;
    // Removes the content; with untouchedBeforeMs above 0, only when its
    // time is older (so that content renewed meanwhile stays).
    virtual bool DropContent(const std::string& sha256, int64_t untouchedBeforeMs,
                             std::string& error) = 0;
    virtual bool ListContent(std::vector<BlobEntry>& entries, std::string& error) = 0;
};

// Large contents (core dumps, memory maps, log tails) as files named by the
// lowercase hex SHA-256 of their bytes: identical contents are kept once.
// A file appears whole or not at all: written to a temporary file, synced,
// renamed into place, the directory synced.
class BlobStore {
public:
    BlobStore() = default;
    ~BlobStore();
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    // Creates the directory when missing (mode 0700); refuses a symbolic link.
    bool Open(const std::string& directory, std::string& error);
    // Contents kept by backing (which outlives this); the directory, a new
    // private one under TMPDIR, only caches them and goes with this.
    bool OpenBacked(BlobBacking& backing, std::string& error);
    bool backed() const { return m_backing != nullptr; }

    enum class PutResult { kStored, kDiskFull, kFailed };
    // Keeps content durably; sha256 is its name. Content already kept is not
    // written again, but its time is renewed so that a sweep of unreferenced
    // files leaves it alone while its report is being stored.
    PutResult Put(std::string_view content, std::string& sha256, std::string& error);

    // Content written piece by piece, for content too large to hold: into a
    // temporary file, its SHA-256 taken as it goes; Commit makes it a kept
    // file as Put does. A writer that goes uncommitted removes its file.
    class Writer {
    public:
        Writer();
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // False once a write has failed (error() says why).
        bool Write(const char* data, size_t size);
        // Ends the digest: the content's name and size, before it is kept.
        bool Finish(std::string& sha256, std::string& error);
        // Synced and renamed into place (or dropped for an identical file
        // already kept, whose time is renewed); after Finish.
        PutResult Commit(std::string& error);
        // Removes the temporary file now.
        void Discard();

        uint64_t size() const { return m_size; }
        bool failed() const { return m_errno != 0; }
        // Why the latest write failed; kDiskFull for a full disk.
        PutResult failure(std::string& error) const;

    private:
        friend class BlobStore;
        struct Digest;

        const BlobStore* m_blobs = nullptr;
        int m_fd = -1;
        std::string m_temp;
        std::string m_name;
        uint64_t m_size = 0;
        int m_errno = 0;
        std::unique_ptr<Digest> m_digest;
    };
    // Starts writer on a new temporary file.
    PutResult Begin(Writer& writer, std::string& error);

    bool Read(const std::string& sha256, std::string& content, std::string& error) const;
    bool Exists(const std::string& sha256) const;
    // When the content was kept or last renewed; false when it is not kept.
    bool ModifiedMs(const std::string& sha256, int64_t& modifiedMs) const;
    // Removes a kept file; true when it is gone (or was never there). With
    // untouchedBeforeMs above 0, backed content renewed since stays.
    bool Remove(const std::string& sha256, int64_t untouchedBeforeMs = 0);

    using Entry = BlobEntry;
    // The kept files; temporary files left by an interrupted Put are
    // removed on the way when older than staleMs (when backed, the cache
    // is swept instead, see SweepCache).
    std::vector<Entry> List(int64_t nowMs, int64_t staleMs);

    // The path of a blob for operators; empty for a name that is not a hash.
    std::string PathOf(const std::string& sha256) const;
    // A file of the content for a reader: the kept file, or, when backed,
    // the content fetched into the cache (its time renewed, so that a sweep
    // of the cache leaves it while it is read). False when not kept.
    bool LocalPath(const std::string& sha256, std::string& path, std::string& error) const;
    const std::string& directory() const { return m_directory; }

    static bool IsBlobName(std::string_view name);

private:
    bool Fetch(const std::string& sha256, std::string& error) const;
    // A backed store's cache: copies not used for a few minutes, and
    // temporary files past the grace, removed; at most twice a minute.
    void SweepCache(int64_t nowMs, bool now = false) const;
    void RemoveCache();

    int m_dirFd = -1;
    std::string m_directory;
    BlobBacking* m_backing = nullptr;
    bool m_ownsDirectory = false;
    mutable std::atomic<int64_t> m_sweptMs{0};
};

}  // namespace store
