#include "SealedRecord.h"

#include <utility>

#include "JsonRecord.h"
#include "PayloadCipher.h"
#include "PostEnvelope.h"
#include "ReportError.h"

bool EncryptRecord(const JsonRecord& record, std::string& hex)
{
    std::string plain;
    if (!record.SerializeTo(plain)) {
        return false;
    }
    return CReportError::EncryptPostBuffer(plain, hex);
}

bool SealPlainText(std::string plainText, std::string& envelope)
{
    std::string cipher;
    if (!EncryptWithPayloadKey(plainText, cipher)) {
        return false;
    }
    std::string().swap(plainText);
    return BuildHexEnvelope(std::move(cipher), envelope);
}

bool SealRecord(const JsonRecord& record, std::string& envelope)
{
    std::string plain;
    if (!record.SerializeTo(plain)) {
        return false;
    }
    return SealPlainText(std::move(plain), envelope);
}
