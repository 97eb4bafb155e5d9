#pragma once

#include <string>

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

    // Removes a file that Save made, e.g. when its report cannot be journaled.
    void Remove(const std::string& path);

    const std::string& directory() const { return m_directory; }

private:
    int m_dirFd = -1;
    std::string m_directory;
};

// Bounds the counter when a name repeats.
constexpr unsigned kMaxNameRepeats = 10000;
