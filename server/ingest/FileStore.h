#pragma once

// The journal's files: a file report's content kept durably under a safe name.

#include <atomic>
#include <cstddef>
#include <string>

namespace ingest {

// A directory that receives files named by reports. Names pass through
// SafeFileName; a name already taken gets a counter. Files are created with
// O_EXCL and O_NOFOLLOW relative to the directory's descriptor, so nothing is
// ever overwritten and no symbolic link is followed.
class FileStore {
public:
    FileStore() = default;
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    // Creates the directory when missing (mode 0700); refuses a symbolic link.
    bool Open(const std::string& directory, std::string& error);

    // Writes content under a safe form of name; on true, path is the file's
    // path. A partly written file is removed again.
    bool Save(const std::string& name, const std::string& content, std::string& path,
              std::string& error);

    // Writes content under exactly name (already safe and unique, e.g. with
    // the time in it) and makes it durable (the file's data and its entry
    // in the directory) before it returns. A name that is taken gets a
    // suffix from a counter of the process, a few tries at most: never a
    // search. errorNumber: errno of a failure (ENOSPC, ...).
    bool SaveDurably(const std::string& name, const std::string& content, std::string& path,
                     std::string& error, int* errorNumber = nullptr);

    // A file written piece by piece, for content too large to hold: created
    // under exactly a name as SaveDurably does, made durable by Commit, and
    // removed again by a writer that goes uncommitted.
    class Writer {
    public:
        Writer() = default;
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // False once a write has failed.
        bool Write(const char* data, size_t size);
        // The file's data and its entry in the directory synced; path is
        // then the file's path and the file stays.
        bool Commit(std::string& path, std::string& error, int* errorNumber = nullptr);
        // Removes the file now.
        void Discard();

        bool failed() const { return m_errno != 0; }
        // Why the latest write failed, with its errno.
        std::string failure(int* errorNumber = nullptr) const;

    private:
        friend class FileStore;
        const FileStore* m_files = nullptr;
        int m_fd = -1;
        std::string m_name;
        int m_errno = 0;
    };
    // Starts writer on a new file under name (or a counted form of it).
    bool Create(const std::string& name, Writer& writer, std::string& error,
                int* errorNumber = nullptr);

    // Removes a file that Save made, e.g. when its report cannot be journaled.
    void Remove(const std::string& path);

    const std::string& directory() const { return m_directory; }

private:
    int m_dirFd = -1;
    std::atomic<unsigned> m_suffix{0};
    std::string m_directory;
};

// Bounds the counter when a name repeats.
constexpr unsigned kMaxNameRepeats = 10000;

}  // namespace ingest
