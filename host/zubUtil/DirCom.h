#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CDirCom {
public:
    explicit CDirCom(const std::string& path);
    // The application path: the same as CToolUtil::GetApplicationDirPath
    // (VEXIL_APP_DIR, else the program's directory).
    static std::string currentAppPath();
    // The path made absolute against the current directory and lexically
    // normalised (CToolUtil::GetAbsolutePath, then NormalizePath).
    std::string absolutePath() const;

private:
    std::string m_path;
};

}  // namespace zub
