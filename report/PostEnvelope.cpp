/*
 * Wraps report data in the small JSON envelope that is posted. One builder goes through the JSON
 * writer and takes any data, the other joins fixed text around hex digits.
 */
#include "PostEnvelope.h"

#include "JsonRecord.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

// Head and tail must stay byte for byte what BuildPostEnvelope writes around the data.
constexpr char kEnvelopeHead[] = "{\"version\":1,\"data\":\"";
constexpr char kEnvelopeTail[] = "\"}";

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

size_t EnvelopeLength(size_t dataLength)
{
    // Each sizeof counts the terminating zero, hence the two subtractions: 21 + 10 + 2 gives 33
    // for 10 bytes of data.
    return sizeof kEnvelopeHead - 1 + dataLength + sizeof kEnvelopeTail - 1;
}

bool IsPlainJsonText(const std::string& text)
{
    for (const char c : text) {
        // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool BuildHexEnvelope(std::string cipher, std::string& envelope)
{
    try {
        const std::string hex = zub::CAlgorithmUtil::toHex(cipher);
        std::string().swap(cipher);
        // Hex digits need no escaping, whatever their case: the envelope is
        // written directly, without the JSON writer's copy or a scan.
        std::string text;
        text.reserve(EnvelopeLength(hex.size()));
        text += kEnvelopeHead;
        text += hex;
        text += kEnvelopeTail;
        envelope.swap(text);
        return true;
    } catch (...) {
        return false;
    }
}
