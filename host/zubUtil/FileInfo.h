#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CFileInfo {
public:
    explicit CFileInfo(const std::string& path);
    // The last component of the path.
    std::string fileName() const;

private:
    std::string m_path;
};

}  // namespace zub
