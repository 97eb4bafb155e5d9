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
    // Relative paths are taken from the current directory, which the empty
    // path names; not normalised ("./x" gives "<cwd>/./x"). When the current
    // directory cannot be read, the path is returned as given.
    static std::string GetAbsolutePath(const std::string& path);
    // Lexical, in place, without looking at the file system: "." segments and
    // repeated separators go, ".." takes away the segment before it (at the
    // root it stays at the root; a relative path keeps a leading ".."), and a
    // trailing separator goes except for "/" itself. A relative path that
    // comes to nothing becomes "."; the empty path stays empty.
    static void NormalizePath(std::string& path);
    // errno of the calling thread.
    static uint32_t GetLastErrorCode();
};

}  // namespace zub
