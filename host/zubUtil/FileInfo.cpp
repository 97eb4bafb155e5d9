/*
 * Takes the last component of a stored path by text alone, without asking the file system; running
 * out of memory yields an empty name.
 */
#include "zubUtil/FileInfo.h"

#include <new>

namespace zub {

CFileInfo::CFileInfo(const std::string& path) : m_path(path) {}

std::string CFileInfo::fileName() const
{
    try {
        const size_t slash = m_path.rfind('/');
        return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace zub
