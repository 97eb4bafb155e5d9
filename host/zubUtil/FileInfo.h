#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CFileInfo {
public:
    explicit CFileInfo(const std::string& path);
    // What follows the last '/' ("/proc/1/smaps" gives "smaps"); the whole
    // path when it has none. A path that ends with '/' names a directory and
    // gives the empty text, as "/" does.
    std::string fileName() const;

private:
    std::string m_path;
};

}  // namespace zub
