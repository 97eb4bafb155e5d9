#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

enum FileComOpenFlag {
    FILECOM_OPEN_READ = 1,
};

enum FileComSeekFlag {
    FILECOM_SEEK_BEGIN = 0,
    FILECOM_SEEK_CURRENT = 1,
    FILECOM_SEEK_END = 2,
};

// A file opened by path; closed by the destructor.
class ZUB_API CFileCom {
public:
    explicit CFileCom(const std::string& path);
    ~CFileCom();
    CFileCom(const CFileCom&) = delete;
    CFileCom& operator=(const CFileCom&) = delete;

    bool open(FileComOpenFlag flag);
    // False when the position would lie before the start of the file.
    bool seek(int64_t offset, FileComSeekFlag origin);
    // One read of at most count bytes.
    bool read(void* buffer, uint32_t count, uint32_t* bytesRead);
    void close();

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace zub
