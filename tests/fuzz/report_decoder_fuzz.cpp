#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "JsonBounds.h"
#include "RecordSchema.h"
#include "ReportDecoder.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

constexpr const char* kKey = "K3y!pa55";
constexpr size_t kInflateBound = 1 << 20;

void CheckRecord(const rapidjson::Value& record)
{
    records::RecordType type = records::RecordType::kError;
    (void)records::RecordTypeOf(record, type);
    (void)intake::AppNameOf(record);
    (void)intake::IdentityIpOf(record);
    const intake::FileContent file = intake::ExtractFileContent(record, kInflateBound);
    if (file.ok()) {
        FuzzCheck(file.content.size() <= kInflateBound, "inflated content keeps to the bound");
    } else {
        FuzzCheck(!file.message.empty(), "a refused file report says why");
    }
    const std::string compact = intake::ToCompactJson(record);
    // Written again after reading back, the text stays the same (duplicate
    // member names included, which a comparison of values would not allow).
    rapidjson::Document again;
    again.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(
        compact.c_str(), compact.size());
    FuzzCheck(!again.HasParseError() && intake::ToCompactJson(again) == compact,
              "compact JSON reads back and writes out the same");
    (void)intake::ToIndentedJson(record);
}

// The intake decodes a body in its own memory: the same verdict, message
// and record as the copying decoder.
void CheckInPlaceAgrees(const std::string& body)
{
    const intake::DecodedRecord copied = intake::DecodeEnvelope(body, kKey);
    const intake::OpenedRecord opened = intake::OpenEnvelope(body, kKey);
    FuzzCheck(opened.error == copied.error && opened.message == copied.message,
              "in place, the same verdict");
    if (opened.ok()) {
        FuzzCheck(opened.plainSize == copied.plain.size() &&
                      intake::ToCompactJson(opened.record) == intake::ToCompactJson(copied.record),
                  "in place, the same record");
    }
}

// Whatever arrives at the server: every stage may refuse it, none may fail
// otherwise.
void DecodeArrival(std::string_view input)
{
    CheckInPlaceAgrees(std::string(input));
    const intake::DecodedRecord decoded = intake::DecodeAny(input, kKey);
    FuzzCheck(decoded.ok() || !decoded.message.empty(), "a refusal says why");
    const int status = intake::HttpStatusFor(decoded.error);
    FuzzCheck(status == 200 || status == 400 || status == 403, "one of three statuses");
    if (decoded.ok()) {
        FuzzCheck(decoded.record.IsObject(), "a decoded record is an object");
        CheckRecord(decoded.record);
    }
}

// The input as a record's plain text, sealed as the library seals it: the
// decoder gives back exactly that text, and a record when it is an object.
void DecodeSealed(const std::string& plain)
{
    std::string cipher;
    FuzzCheck(zub::CAlgorithmUtil::xxAesEncrypt(kKey, plain, cipher), "the cipher works");
    const std::string envelope =
        "{\"version\":1,\"data\":\"" + zub::CAlgorithmUtil::toHex(cipher) + "\"}";
    const intake::DecodedRecord decoded = intake::DecodeEnvelope(envelope, kKey);
    CheckInPlaceAgrees(envelope);
    rapidjson::Document expected;
    expected.Parse<rapidjson::kParseIterativeFlag>(plain.c_str(), plain.size());
    std::string why;
    const bool fits = intake::MeasureJson(plain, intake::kMaxJsonDepth, intake::kMaxJsonMemory,
                                          why) == intake::JsonVerdict::kFits;
    const bool isObject = !expected.HasParseError() && expected.IsObject() && fits;
    FuzzCheck(decoded.ok() == isObject,
              "a sealed object within the bounds, and only that, decodes");
    if (decoded.ok()) {
        FuzzCheck(decoded.plain == plain, "the plain text comes back whole");
        CheckRecord(decoded.record);
    }
}

// The input as a record read without encryption: the file report path gets
// the fuzzer's structures straight away.
void CheckParsedRecord(const std::string& text)
{
    rapidjson::Document record;
    record.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (!record.HasParseError() && record.IsObject()) {
        CheckRecord(record);
    }
}

}  // namespace

// The first byte chooses the stage that gets the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            DecodeArrival(input);
            break;
        case 1:
            DecodeSealed(input);
            break;
        default:
            CheckParsedRecord(input);
            break;
    }
    return 0;
}
