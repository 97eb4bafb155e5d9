#include "ReportDecoder.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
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
// Base64 text decoded at a time for a file report's content: a multiple of 4.
constexpr size_t kBase64Piece = 64 * 1024;

// The result points into the caller's text and is valid only as long as that is.
std::string_view Trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A missing member, one that is not a string and a record that is not an object all give empty
// text; a caller cannot tell them apart.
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

// The record must be an object. The stored length takes part in the comparison, so a value with a
// zero byte and more after the expected text does not match.
bool IsMember(const rapidjson::Value& record, const char* name, const char* text)
{
    const auto member = record.FindMember(name);
    return member != record.MemberEnd() && member->value.IsString() &&
           std::string_view(member->value.GetString(), member->value.GetStringLength()) == text;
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
    // Searching backwards from position 0 can match only there, which makes this a prefix test
    // that does not scan the whole text.
    return text.rfind("POST ", 0) == 0 || text.rfind("PUT ", 0) == 0;
}

std::string_view BodyOfHttpRequest(std::string_view request)
{
    // The blank line is looked for with CRLF line ends first, then with bare line feeds; skip is
    // the separator's length, 4 or 2. With neither, the body is empty, and DecodeAny reports empty
    // input.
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
    EnvelopeReader() = default;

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
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        if (m_state != State::kData) {
            return Refuse(Misplaced());
        }
        // Read in place, the text stays where it is; otherwise it is in the
        // reader's stack only for this call.
        if (copy) {
            m_owned.assign(text, length);
            data = m_owned;
        } else {
            data = std::string_view(text, length);
        }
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
    // The "data" text: in the body itself when read in place.
    std::string_view data;

private:
    enum class State { kStart, kMember, kVersion, kData, kDone };

    const char* Misplaced() const
    {
        // The state tells what was expected when the wrong value came: after the key "version" it
        // is kVersion, so {"version":"1"} gets the message about the number 1.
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

    State m_state = State::kStart;
    std::string m_owned;
};

// A document's events handed to another with every string copied, for a
// document that must outlive the memory the first one points into.
class CopyStrings {
public:
    explicit CopyStrings(rapidjson::Document& target) : m_target(target) {}

    bool Null() { return m_target.Null(); }
    bool Bool(bool value) { return m_target.Bool(value); }
    bool Int(int value) { return m_target.Int(value); }
    bool Uint(unsigned value) { return m_target.Uint(value); }
    bool Int64(int64_t value) { return m_target.Int64(value); }
    bool Uint64(uint64_t value) { return m_target.Uint64(value); }
    bool Double(double value) { return m_target.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        return m_target.RawNumber(text, length, true);
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        return m_target.String(text, length, true);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        return m_target.Key(text, length, true);
    }
    bool StartObject() { return m_target.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { return m_target.EndObject(count); }
    bool StartArray() { return m_target.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return m_target.EndArray(count); }

private:
    rapidjson::Document& m_target;
};

// The reading's verdict on an envelope, once the reader is done.
DecodeError EnvelopeVerdict(const EnvelopeReader& envelope, const rapidjson::ParseResult& result,
                            std::string& message)
{
    if (envelope.refusal != nullptr) {
        message = envelope.refusal;
        return DecodeError::kBadEnvelope;
    }
    if (result.IsError()) {
        message =
            "the body is not JSON: " + std::string(rapidjson::GetParseError_En(result.Code())) +
            " (offset " + std::to_string(result.Offset()) + ")";
        return DecodeError::kNotJson;
    }
    if (!envelope.sawVersion || !envelope.sawData) {
        message = "the envelope lacks \"version\" or \"data\"";
        return DecodeError::kBadEnvelope;
    }
    return DecodeError::kNone;
}

std::string CipherTooShort(size_t size)
{
    return "the data is truncated: " + std::to_string(size) + " bytes of cipher text, at least " +
           std::to_string(kMinCipherSize) + " expected";
}

std::string NotHex(size_t size)
{
    return size % 2 != 0 ? "the data is not hex text: odd length " + std::to_string(size)
                         : "the data is not hex text: a character is not a hex digit";
}

const char kUndecryptableText[] =
    "the data does not decrypt: wrong payload key, or the data was altered or cut short";

// The record's text -> the record, measured as it is parsed. text must end
// in a NUL and outlive the record.
DecodeError ParseRecordInPlace(char* text, rapidjson::Document& record, std::string& message)
{
    std::string why;
    const JsonVerdict verdict = ParseJsonInPlace(text, kMaxJsonDepth, kMaxJsonMemory, record, why);
    if (verdict == JsonVerdict::kNotJson) {
        message = "the record is not JSON: " + why;
        return DecodeError::kRecordNotJson;
    }
    if (verdict != JsonVerdict::kFits) {
        message = "the record " + why;
        return DecodeError::kRecordTooComplex;
    }
    if (!record.IsObject()) {
        message = "the record is not a JSON object";
        return DecodeError::kRecordNotObject;
    }
    return DecodeError::kNone;
}

// Hex text in memory the caller owns -> the record's text in the same
// memory, at plain (plainSize bytes, then a NUL).
DecodeError OpenHexInPlace(char* hex, size_t size, std::string_view key, char*& plain,
                           size_t& plainSize, std::string& message)
{
    if (!text::FromHexInPlace(hex, size)) {
        message = NotHex(size);
        return DecodeError::kBadHex;
    }
    const size_t cipherSize = size / 2;
    if (cipherSize < kMinCipherSize) {
        message = CipherTooShort(cipherSize);
        return DecodeError::kTruncated;
    }
    size_t offset = 0;
    if (!codec::OpenPayloadInPlace(key, hex, cipherSize, offset, plainSize)) {
        message = kUndecryptableText;
        return DecodeError::kUndecryptable;
    }
    plain = hex + offset;
    // Where the tag was: the record's text ends before it.
    plain[plainSize] = '\0';
    return DecodeError::kNone;
}

}  // namespace

DecodeError ParseEnvelope(std::string_view body, std::string& hex, std::string& message)
{
    EnvelopeReader envelope;
    rapidjson::MemoryStream memory(body.data(), body.size());
    // The bytes as they are: a stream that skips a byte-order mark would
    // read another text than the in-place parse does.
    rapidjson::MemoryStream& in = memory;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag>(in, envelope);
    const DecodeError error = EnvelopeVerdict(envelope, result, message);
    if (error != DecodeError::kNone) {
        hex.clear();
        return error;
    }
    hex.assign(envelope.data.data(), envelope.data.size());
    return DecodeError::kNone;
}

DecodedRecord DecodeHex(const std::string& hex, std::string_view key)
{
    std::string memory(hex);
    char* plain = nullptr;
    size_t plainSize = 0;
    std::string message;
    DecodeError error = OpenHexInPlace(&memory[0], memory.size(), key, plain, plainSize, message);
    if (error != DecodeError::kNone) {
        return Failure(error, std::move(message));
    }
    DecodedRecord result;
    result.plain.assign(plain, plainSize);
    rapidjson::Document inPlace;
    error = ParseRecordInPlace(plain, inPlace, message);
    if (error != DecodeError::kNone) {
        return Failure(error, std::move(message));
    }
    // Its own copy of every string: the memory goes now.
    const auto generate = [&inPlace](rapidjson::Document& handler) {
        CopyStrings copying(handler);
        return inPlace.Accept(copying);
    };
    result.record.Populate(generate);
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

OpenedRecord OpenEnvelope(std::string body, std::string_view key)
{
    OpenedRecord result;
    const auto fail = [&result](DecodeError error) {
        result.error = error;
        result.record.SetNull();
        result.memory.reset();
        return std::move(result);
    };
    result.memory = std::make_unique<std::string>(std::move(body));
    std::string& memory = *result.memory;
    EnvelopeReader envelope;
    // The reader writes the unescaped "data" text over the body and ends it
    // with a NUL; the c_str() end stops it at the body's end.
    rapidjson::InsituStringStream in(&memory[0]);
    rapidjson::Reader reader;
    const rapidjson::ParseResult parsed =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(in, envelope);
    DecodeError error = EnvelopeVerdict(envelope, parsed, result.message);
    if (error != DecodeError::kNone) {
        return fail(error);
    }
    char* hex = &memory[0] + (envelope.data.data() - memory.data());
    char* plain = nullptr;
    error = OpenHexInPlace(hex, envelope.data.size(), key, plain, result.plainSize, result.message);
    if (error == DecodeError::kNone) {
        error = ParseRecordInPlace(plain, result.record, result.message);
    }
    return error == DecodeError::kNone ? std::move(result) : fail(error);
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
        // Stands apart from the 400s because the data was well formed up to this point and the key
        // may be the wrong one.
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

FileContent StreamFileContent(const rapidjson::Value& record, size_t maxInflated,
                              const ContentOutput& output)
{
    FileContent result;
    const auto fail = [&result](FileError error, std::string message) {
        result.error = error;
        result.message = std::move(message);
        result.size = 0;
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
    // The whole text is read once for its Base64 alone, so that a report is
    // refused for its Base64 wherever the fault is, before any of it is
    // inflated (a few milliseconds for the largest dump).
    std::string piece;
    for (size_t at = 0; at < encoded.size() || at == 0; at += kBase64Piece) {
        piece.clear();
        const std::string_view part = encoded.substr(at, kBase64Piece);
        if (!text::AppendFromBase64(part, at + part.size() == encoded.size(), piece)) {
            return fail(FileError::kBadBase64, "the file report's \"logdata\" is not Base64 text");
        }
    }
    bool refused = false;
    codec::ZlibInflater inflater(maxInflated, [&](const char* data, size_t size) {
        refused = !output(data, size);
        return !refused;
    });
    for (size_t at = 0; at < encoded.size(); at += kBase64Piece) {
        piece.clear();
        const std::string_view part = encoded.substr(at, kBase64Piece);
        text::AppendFromBase64(part, at + part.size() == encoded.size(), piece);
        if (!inflater.Feed(piece.data(), piece.size())) {
            break;
        }
    }
    if (!inflater.Finish()) {
        return fail(FileError::kBadCompression,
                    refused ? std::string("the file report's content could not be written")
                            : "the file report's \"logdata\" is not a zlib stream that inflates "
                              "to at most " +
                                  std::to_string(maxInflated) + " bytes");
    }
    result.size = inflater.total();
    return result;
}

FileContent ExtractFileContent(const rapidjson::Value& record, size_t maxInflated)
{
    std::string content;
    FileContent result =
        StreamFileContent(record, maxInflated, [&content](const char* data, size_t size) {
            content.append(data, size);
            return true;
        });
    if (result.ok()) {
        result.content.swap(content);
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
    // PrettyWriter would indent by four spaces if not told otherwise.
    writer.SetIndent(' ', 2);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace intake
