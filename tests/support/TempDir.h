#pragma once

#include <set>
#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    // Writes content to name (creating parent directories) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    static std::string read(const std::string& path);
    static bool exists(const std::string& path);
    // The names in a directory, without "." and "..": empty when unreadable.
    static std::set<std::string> entries(const std::string& directory);

private:
    std::string m_path;
};
