#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CDirUtil {
public:
    static bool IsDir(const std::string& path);
    // Creates the directory and any missing parents.
    static bool MakeDirPath(const std::string& path);
    // Removes the files in the directory, leaving it and its subdirectories.
    static bool RemoveAllDirFile(const std::string& path);
};

}  // namespace zub
