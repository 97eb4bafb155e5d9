#include "PayloadCipher.h"
#include "zubUtil/AlgorithmUtil.h"

// The payload cipher, the one the report server opens with.
namespace zub {

bool CAlgorithmUtil::xxAesEncrypt(const std::string& key, const std::string& plain,
                                  std::string& cipher)
{
    return codec::SealPayload(key, plain, cipher);
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& key, const std::string& cipher,
                                  std::string& plain)
{
    return codec::OpenPayload(key, cipher, plain);
}

}  // namespace zub
