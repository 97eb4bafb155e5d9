#include "zubUtil/ZipUtil.h"

#include "Zlib.h"

namespace zub {

std::string CZipUtil::zlibCompress(const std::string& data)
{
    return codec::ZlibCompress(data);
}

bool CZipUtil::zlibUncompress(const std::string& stream, std::string& out, size_t maxOut)
{
    return codec::ZlibInflate(stream, out, maxOut);
}

}  // namespace zub
