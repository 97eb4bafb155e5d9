#pragma once

#include <cstdint>
#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CToolUtil {
public:
    // The program's directory from /proc/self/exe, without a trailing "/"
    // (the root stays "/"); a non-empty VEXIL_APP_DIR overrides it and is
    // given back as it stands, bar trailing separators. Empty when neither
    // tells a directory.
    static std::string GetApplicationDirPath();
    // The program's file name from /proc/self/exe; the " (deleted)" mark of a
    // removed program is dropped. Not affected by VEXIL_APP_DIR.
    static std::string GetApplicationFileName();
    // Relative paths are taken from the current directory.
    static std::string GetAbsolutePath(const std::string& path);
    // Lexical: resolves ".", ".." and repeated separators in place.
    static void NormalizePath(std::string& path);
    // errno of the calling thread.
    static uint32_t GetLastErrorCode();
};

}  // namespace zub
