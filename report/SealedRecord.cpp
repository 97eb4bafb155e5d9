/*
 * Turns a JSON record into encrypted text, either as bare hex or as a complete post body. The
 * steps run in a fixed order, serialise, encrypt, encode, and the first failure ends the chain
 * with false.
 */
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
