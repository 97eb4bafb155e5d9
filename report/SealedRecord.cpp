#include "SealedRecord.h"

#include <utility>

#include "JsonRecord.h"
#include "PayloadCipher.h"
#include "PostEnvelope.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"

bool EncryptRecord(const JsonRecord& record, std::string& hex)
{
    std::string plain;
    if (!record.SerializeTo(plain)) {
        return false;
    }
    return CReportError::EncryptPostBuffer(plain, hex);
}

bool EncryptRecordWithKey(const JsonRecord& record, const std::string& payloadKey, std::string& hex)
{
    std::string plain;
    if (!record.SerializeTo(plain)) {
        return false;
    }
    std::string cipher;
    if (!EncryptWithKey(payloadKey, plain, cipher)) {
        return false;
    }
    std::string text = zub::CAlgorithmUtil::toHex(cipher);
    hex.swap(text);
    return true;
}

bool SealRecord(const JsonRecord& record, const std::string& payloadKey, std::string& envelope)
{
    std::string plain;
    if (!record.SerializeTo(plain)) {
        return false;
    }
    std::string cipher;
    if (!EncryptWithKey(payloadKey, plain, cipher)) {
        return false;
    }
    return BuildHexEnvelope(std::move(cipher), envelope);
}
