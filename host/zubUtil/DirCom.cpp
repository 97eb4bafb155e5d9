#include "zubUtil/DirCom.h"

#include "zubUtil/ToolUtil.h"

namespace zub {

CDirCom::CDirCom(const std::string& path)
{
    try {
        m_path = path;
    } catch (...) {
        // Out of memory: the object names the empty path rather than throw.
    }
}

std::string CDirCom::currentAppPath()
{
    return CToolUtil::GetApplicationDirPath();
}

std::string CDirCom::absolutePath() const
{
    try {
        std::string path = CToolUtil::GetAbsolutePath(m_path);
        CToolUtil::NormalizePath(path);
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace zub
