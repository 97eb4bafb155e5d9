#include "ReportError.h"
#include "ReportSettings.h"
#include "zubUtil/AlgorithmUtil.h"

bool CReportError::EncryptPostBuffer(const std::string& plainText, std::string& hexText)
{
    try {
        // Without a usable key there is nothing the server could decrypt.
        const std::string key = LoadReportSettings().payloadKey;
        if (key.empty()) {
            return false;
        }
        std::string cipher;
        if (!zub::CAlgorithmUtil::xxAesEncrypt(key, plainText, cipher)) {
            return false;
        }
        std::string hex = zub::CAlgorithmUtil::toHex(cipher);
        hexText.swap(hex);
        return true;
    } catch (...) {
        return false;
    }
}
