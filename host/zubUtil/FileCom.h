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

    // FILECOM_OPEN_READ is the only mode. Closes a file opened before. Does
    // not wait for a writer when the path is a FIFO.
    bool open(FileComOpenFlag flag);
    // False when the position would lie before the start of the file (a
    // position exactly at the start is fine), or the file is not open.
    bool seek(int64_t offset, FileComSeekFlag origin);
    // One read(2) of at most count bytes, repeated only when a signal
    // interrupted it; *bytesRead (when not null) may be less than count, and
    // 0 at the end of the file or on false.
    bool read(void* buffer, uint32_t count, uint32_t* bytesRead);
    void close();

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace zub
