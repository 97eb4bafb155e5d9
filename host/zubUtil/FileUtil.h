#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CFileUtil {
public:
    static constexpr uint64_t kNoSize = UINT64_MAX;

    // True only for an existing regular file (symbolic links followed).
    static bool IsFile(const std::string& path);
    // kNoSize when the size cannot be read.
    static uint64_t GetFileSize(const std::string& path);
    // False when the file cannot be read or is larger than limit bytes.
    static bool ReadFullFile(const std::string& path, std::string& content, uint64_t limit);
    // The file's lines without their breaks, a last line without a break
    // included; limit counts lines: later lines are not delivered.
    static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   uint32_t limit);
    // Replaces the file atomically (temporary file + rename in the same
    // directory); with sync, the data reaches the disk before the rename.
    static bool WriteNewFile(const std::string& path, const std::string& text, bool sync);
    static bool RemoveFile(const std::string& path);
};

}  // namespace zub
