#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CDirUtil {
public:
    // True for an existing directory (symbolic links followed).
    static bool IsDir(const std::string& path);
    // Creates the directory and any missing parents (mode 0755 less the
    // umask); true when it already is a directory.
    static bool MakeDirPath(const std::string& path);
    // Removes the files in the directory, leaving it and its subdirectories.
    // Every entry that is not a directory goes, symbolic links included (the
    // link, never its target). False when the directory cannot be read or an
    // entry could not be removed; the others are removed all the same.
    static bool RemoveAllDirFile(const std::string& path);
};

}  // namespace zub
