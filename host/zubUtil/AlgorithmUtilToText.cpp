#include "internal/Encoding.h"
#include "zubUtil/AlgorithmUtil.h"

// Apart from the decoders, so that a fake host can give other encodings.
namespace zub {

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    return encoding::Hex(bytes, false);
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes)
{
    return encoding::Base64(bytes);
}

}  // namespace zub
