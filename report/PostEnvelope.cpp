#include "PostEnvelope.h"

#include "JsonRecord.h"

bool BuildPostEnvelope(const std::string& data, std::string& envelope)
{
    try {
        JsonRecord record;
        record.AddInt("version", 1);
        record.AddString("data", data);
        return record.SerializeTo(envelope);
    } catch (...) {
        return false;
    }
}
