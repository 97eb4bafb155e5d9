#include "PostEnvelope.h"

#include "JsonRecord.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

constexpr char kHexEnvelopeHead[] = "{\"version\":1,\"data\":\"";
constexpr char kHexEnvelopeTail[] = "\"}";

}  // namespace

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

size_t HexEnvelopeLength(size_t cipherLength)
{
    return sizeof kHexEnvelopeHead - 1 + 2 * cipherLength + sizeof kHexEnvelopeTail - 1;
}

// Hex digits need no JSON escaping, so the envelope can be written directly.
bool BuildHexEnvelope(const std::string& cipher, std::string& envelope)
{
    try {
        std::string text;
        text.reserve(HexEnvelopeLength(cipher.size()));
        text += kHexEnvelopeHead;
        zub::CAlgorithmUtil::appendHex(cipher, text);
        text += kHexEnvelopeTail;
        envelope.swap(text);
        return true;
    } catch (...) {
        return false;
    }
}
