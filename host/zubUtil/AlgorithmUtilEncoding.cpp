#include "Encoding.h"
#include "zubUtil/AlgorithmUtil.h"

// The decoders; the encoders are apart (AlgorithmUtilToText.cpp) so that a
// fake host can give other encodings.
namespace zub {

bool CAlgorithmUtil::fromHex(const std::string& hex, std::string& out)
{
    return codec::FromHex(hex, out);
}

bool CAlgorithmUtil::fromBase64(const std::string& text, std::string& out)
{
    return codec::FromBase64(text, out);
}

}  // namespace zub
