#include "SealedRecord.h"

#include "JsonRecord.h"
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

bool SealRecord(const JsonRecord& record, std::string& envelope)
{
    std::string hex;
    if (!EncryptRecord(record, hex)) {
        return false;
    }
    return BuildPostEnvelope(hex, envelope);
}
