#include "ReportDecoder.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HexText.h"
#include "JsonBounds.h"
#include "PayloadCipher.h"
#include "RecordSchema.h"
#include "Zlib.h"

namespace intake {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string StringMember(const rapidjson::Value& record, const char* name)
{
    if (!record.IsObject()) {
        return {};
    }
    const auto member = record.FindMember(name);
    if (member == record.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

bool IsMember(const rapidjson::Value& record, const char* name, const char* text)
{
    const auto member = record.FindMember(name);
    return member != record.MemberEnd() && member->value.IsString() &&
           std::string_view(member->value.GetString(), member->value.GetStringLength()) == text;
}

std::string ParseErrorText(const rapidjson::Document& document)
{
    return std::string(rapidjson::GetParseError_En(document.GetParseError())) + " (offset " +
           std::to_string(document.GetErrorOffset()) + ")";
}

DecodedRecord Failure(DecodeError error, std::string message)
{
    DecodedRecord result;
    result.error = error;
    result.message = std::move(message);
    return result;
}

// A request as a capture tool saves it: request line, headers, blank line.
bool LooksLikeHttpRequest(std::string_view text)
{
    return text.rfind("POST ", 0) == 0 || text.rfind("PUT ", 0) == 0;
}

std::string_view BodyOfHttpRequest(std::string_view request)
{
    size_t end = request.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string_view::npos) {
        end = request.find("\n\n");
        skip = 2;
    }
    if (end == std::string_view::npos) {
        return {};
    }
    return request.substr(end + skip);
}

// The envelope read as it streams by: nothing but the "data" text is kept,
// and anything else than {"version":1,"data":"..."} stops the reading at
// once, before any large allocation.
class EnvelopeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EnvelopeReader> {
public:
    explicit EnvelopeReader(std::string& data) : m_data(data) {}

    bool Default() { return Refuse(Misplaced()); }
    bool StartObject()
    {
        if (m_state != State::kStart) {
            return Refuse(Misplaced());
        }
        m_state = State::kMember;
        return true;
    }
    bool Key(const char* name, rapidjson::SizeType length, bool)
    {
        const std::string_view key(name, length);
        if (key == "version" && !sawVersion) {
            m_state = State::kVersion;
            sawVersion = true;
            return true;
        }
        if (key == "data" && !sawData) {
            m_state = State::kData;
            sawData = true;
            return true;
        }
        return Refuse(key == "version" || key == "data"
                          ? "the envelope has a member twice"
                          : "the envelope has members other than \"version\" and \"data\"");
    }
    bool Uint(unsigned value)
    {
        if (m_state != State::kVersion || value != 1) {
            return Refuse(Misplaced());
        }
        m_state = State::kMember;
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        if (m_state != State::kData) {
            return Refuse(Misplaced());
        }
        m_data.assign(text, length);
        m_state = State::kMember;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        m_state = State::kDone;
        return true;
    }

    bool sawVersion = false;
    bool sawData = false;
    const char* refusal = nullptr;

private:
    enum class State { kStart, kMember, kVersion, kData, kDone };

    const char* Misplaced() const
    {
        switch (m_state) {
            case State::kStart:
                return "the envelope is not a JSON object";
            case State::kVersion:
                return "the envelope's \"version\" is not the number 1";
            case State::kData:
                return "the envelope's \"data\" is not a string";
            default:
                return "the envelope is not a flat JSON object";
        }
    }
    bool Refuse(const char* why)
    {
        refusal = why;
        return false;
    }

    std::string& m_data;
    State m_state = State::kStart;
};

}  // namespace

DecodeError ParseEnvelope(std::string_view body, std::string& hex, std::string& message)
{
    EnvelopeReader envelope(hex);
    rapidjson::MemoryStream memory(body.data(), body.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag>(in, envelope);
    if (envelope.refusal != nullptr) {
        hex.clear();
        message = envelope.refusal;
        return DecodeError::kBadEnvelope;
    }
    if (result.IsError()) {
        hex.clear();
        message =
            "the body is not JSON: " + std::string(rapidjson::GetParseError_En(result.Code())) +
            " (offset " + std::to_string(result.Offset()) + ")";
        return DecodeError::kNotJson;
    }
    if (!envelope.sawVersion || !envelope.sawData) {
        hex.clear();
        message = "the envelope lacks \"version\" or \"data\"";
        return DecodeError::kBadEnvelope;
    }
    return DecodeError::kNone;
}

DecodedRecord DecodeHex(const std::string& hex, std::string_view key)
{
    std::string cipher;
    if (!text::FromHex(hex, cipher)) {
        return Failure(DecodeError::kBadHex,
                       hex.size() % 2 != 0
                           ? "the data is not hex text: odd length " + std::to_string(hex.size())
                           : "the data is not hex text: a character is not a hex digit");
    }
    if (cipher.size() < kMinCipherSize) {
        return Failure(DecodeError::kTruncated,
                       "the data is truncated: " + std::to_string(cipher.size()) +
                           " bytes of cipher text, at least " + std::to_string(kMinCipherSize) +
                           " expected");
    }
    std::string plain;
    if (!codec::OpenPayload(key, cipher, plain)) {
        return Failure(DecodeError::kUndecryptable,
                       "the data does not decrypt: wrong payload key, or the data was altered "
                       "or cut short");
    }

    std::string why;
    const JsonVerdict verdict = MeasureJson(plain, kMaxJsonDepth, kMaxJsonMemory, why);
    if (verdict == JsonVerdict::kNotJson) {
        return Failure(DecodeError::kRecordNotJson, "the record is not JSON: " + why);
    }
    if (verdict != JsonVerdict::kFits) {
        return Failure(DecodeError::kRecordTooComplex, "the record " + why);
    }
    DecodedRecord result;
    result.record.Parse<rapidjson::kParseIterativeFlag>(plain.data(), plain.size());
    if (result.record.HasParseError()) {
        return Failure(DecodeError::kRecordNotJson,
                       "the record is not JSON: " + ParseErrorText(result.record));
    }
    if (!result.record.IsObject()) {
        return Failure(DecodeError::kRecordNotObject, "the record is not a JSON object");
    }
    result.plain = std::move(plain);
    return result;
}

DecodedRecord DecodeEnvelope(std::string_view body, std::string_view key)
{
    std::string hex;
    std::string message;
    const DecodeError error = ParseEnvelope(body, hex, message);
    if (error != DecodeError::kNone) {
        return Failure(error, std::move(message));
    }
    return DecodeHex(hex, key);
}

DecodedRecord DecodeAny(std::string_view input, std::string_view key)
{
    std::string_view text = Trimmed(input);
    if (LooksLikeHttpRequest(text)) {
        text = Trimmed(BodyOfHttpRequest(text));
    }
    if (text.empty()) {
        return Failure(DecodeError::kTruncated, "the input is empty");
    }
    if (text.front() == '{' || text.front() == '[' || text.front() == '"') {
        return DecodeEnvelope(text, key);
    }
    return DecodeHex(std::string(text), key);
}

int HttpStatusFor(DecodeError error)
{
    switch (error) {
        case DecodeError::kNone:
            return 200;
        case DecodeError::kUndecryptable:
            return 403;
        default:
            return 400;
    }
}

std::string AppNameOf(const rapidjson::Value& record)
{
    records::RecordType type = records::RecordType::kError;
    if (records::RecordTypeOf(record, type) &&
        (type == records::RecordType::kCrash || type == records::RecordType::kKillSelf)) {
        return StringMember(record, "client_name");
    }
    return StringMember(record, "app_name");
}

std::string IdentityIpOf(const rapidjson::Value& record)
{
    records::RecordType type = records::RecordType::kFile;
    if (records::RecordTypeOf(record, type) && type == records::RecordType::kError) {
        return StringMember(record, "identity_ip");
    }
    return StringMember(record, "client_ip");
}

FileContent ExtractFileContent(const rapidjson::Value& record, size_t maxInflated)
{
    FileContent result;
    const auto fail = [&result](FileError error, std::string message) {
        result.error = error;
        result.message = std::move(message);
        result.content.clear();
        return result;
    };
    if (!record.IsObject()) {
        return fail(FileError::kNotFileReport, "the record is not a JSON object");
    }
    const auto logfile = record.FindMember("logfile");
    const auto logdata = record.FindMember("logdata");
    const auto base64 = record.FindMember("base64");
    if (logfile == record.MemberEnd() || !logfile->value.IsString()) {
        return fail(FileError::kNotFileReport, "the file report has no string \"logfile\"");
    }
    if (logdata == record.MemberEnd() || !logdata->value.IsString()) {
        return fail(FileError::kNotFileReport, "the file report has no string \"logdata\"");
    }
    if (base64 == record.MemberEnd() || !base64->value.IsInt() || base64->value.GetInt() != 1) {
        return fail(FileError::kNotFileReport, "the file report's \"base64\" is not the number 1");
    }
    if (!IsMember(record, "compress", "zlib")) {
        return fail(FileError::kNotFileReport, "the file report's \"compress\" is not \"zlib\"");
    }
    result.name.assign(logfile->value.GetString(), logfile->value.GetStringLength());

    const std::string_view encoded(logdata->value.GetString(), logdata->value.GetStringLength());
    std::string stream;
    if (!text::FromBase64(encoded, stream)) {
        return fail(FileError::kBadBase64, "the file report's \"logdata\" is not Base64 text");
    }
    if (!codec::ZlibInflate(stream, result.content, maxInflated)) {
        return fail(FileError::kBadCompression,
                    "the file report's \"logdata\" is not a zlib stream that inflates to at "
                    "most " +
                        std::to_string(maxInflated) + " bytes");
    }
    return result;
}

std::string ToCompactJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ToIndentedJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace intake
