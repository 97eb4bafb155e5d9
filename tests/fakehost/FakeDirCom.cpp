// The application path of the fake host; the absolute form is the real one.
#include "FakeHost.h"
#include "zubUtil/DirCom.h"
#include "zubUtil/ToolUtil.h"

namespace zub {

CDirCom::CDirCom(const std::string& path) : m_path(path) {}

std::string CDirCom::currentAppPath()
{
    return Fake().currentAppPath.empty() ? Fake().appDir : Fake().currentAppPath;
}

std::string CDirCom::absolutePath() const
{
    std::string path = CToolUtil::GetAbsolutePath(m_path);
    CToolUtil::NormalizePath(path);
    return path;
}

}  // namespace zub
