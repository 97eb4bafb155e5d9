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

namespace {

// The record's cipher text under a payload key already read.
bool CipherOf(const JsonRecord& record, const std::string& payloadKey, std::string& cipher)
{
    std::string plain;
    return record.SerializeTo(plain) && EncryptWithKey(payloadKey, plain, cipher);
}

}  // namespace

bool EncryptRecordWithKey(const JsonRecord& record, const std::string& payloadKey, std::string& hex)
{
    std::string cipher;
    if (!CipherOf(record, payloadKey, cipher)) {
        return false;
    }
    std::string text = zub::CAlgorithmUtil::toHex(cipher);
    hex.swap(text);
    return true;
}

bool SealRecord(const JsonRecord& record, const std::string& payloadKey, std::string& envelope)
{
    std::string cipher;
    if (!CipherOf(record, payloadKey, cipher)) {
        return false;
    }
    return BuildHexEnvelope(std::move(cipher), envelope);
}
