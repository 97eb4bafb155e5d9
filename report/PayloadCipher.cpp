/*
 * Encrypts report text with the payload key, and for EncryptPostBuffer also turns the cipher bytes
 * into hex text. Results are built in locals and swapped into the output at the end, so a failure
 * leaves the caller's string as it was.
 */
#include "PayloadCipher.h"

#include "ReportError.h"
#include "ReportSettings.h"
#include "zubUtil/AlgorithmUtil.h"

bool EncryptWithPayloadKey(const std::string& plainText, std::string& cipher)
{
    return EncryptWithKey(LoadReportSettings().payloadKey, plainText, cipher);
}

bool EncryptWithKey(const std::string& key, const std::string& plainText, std::string& cipher)
{
    // Without a usable key there is nothing the server could decrypt.
    if (key.empty()) {
        return false;
    }
    std::string encrypted;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(key, plainText, encrypted)) {
        return false;
    }
    cipher.swap(encrypted);
    return true;
}

bool CReportError::EncryptPostBuffer(const std::string& plainText, std::string& hexText)
{
    try {
        std::string cipher;
        if (!EncryptWithPayloadKey(plainText, cipher)) {
            return false;
        }
        // Hex doubles the length: 16 cipher bytes become 32 characters.
        std::string hex = zub::CAlgorithmUtil::toHex(cipher);
        hexText.swap(hex);
        return true;
    } catch (...) {
        return false;
    }
}
