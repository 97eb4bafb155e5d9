#include "Encoding.h"
#include "zubUtil/AlgorithmUtil.h"

// Apart from the decoders, so that a fake host can give other encodings.
namespace zub {

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    return codec::ToHex(bytes, false);
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes)
{
    return codec::ToBase64(bytes);
}

}  // namespace zub
