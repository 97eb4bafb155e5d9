#include "internal/ReplaceFile.h"
#include "zubUtil/FileUtil.h"

namespace zub {

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool sync)
{
    return ReplaceFileContent(path, text, sync);
}

}  // namespace zub
