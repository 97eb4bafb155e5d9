// A report as it arrives: envelope, hex, cipher text, record; a file report's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

// The receiving side of the report format (docs/wire-format.md): envelope ->
// hex -> cipher text -> record. Pure functions: no I/O, no global state.
namespace intake {

enum class DecodeError {
    kNone,
    kNotJson,           // the body is not one JSON value
    kBadEnvelope,       // not {"version":1,"data":"..."} with exactly these members
    kBadHex,            // odd length or a character that is not a hex digit
    kTruncated,         // shorter than the smallest cipher text
    kUndecryptable,     // the tag does not verify: wrong key, or altered data
    kRecordNotJson,     // the plain text is not one JSON value
    kRecordNotObject,   // the plain text is JSON, but not an object
    kRecordTooComplex,  // nested too deep, or too costly to hold (JsonBounds.h)
};

struct DecodedRecord {
    DecodeError error = DecodeError::kNone;
    std::string message;  // why, when error is not kNone
    std::string plain;    // the record's text as it was encrypted
    rapidjson::Document record;

    bool ok() const { return error == DecodeError::kNone; }
};

// A request body decoded in its own memory, for the intake: the hex, the
// cipher text, the plain text and the record's strings all take the body's
// bytes, one after the other, so that a large report is never copied.
struct OpenedRecord {
    DecodeError error = DecodeError::kNone;
    std::string message;  // why, when error is not kNone
    // What the body became; the record's strings point into it, so it goes
    // with the record.
    std::unique_ptr<std::string> memory;
    size_t plainSize = 0;  // bytes of the record's text as it was encrypted
    rapidjson::Document record;

    bool ok() const { return error == DecodeError::kNone; }
};

// The smallest cipher text: format byte, nonce and tag around no data.
constexpr size_t kMinCipherSize = 1 + 12 + 16;

// The "data" of a well-formed envelope, or the error and a message.
DecodeError ParseEnvelope(std::string_view body, std::string& hex, std::string& message);

// Hex text (an envelope's "data", or a kill-self cache file) -> record.
DecodedRecord DecodeHex(const std::string& hex, std::string_view key);

// A request body -> record.
DecodedRecord DecodeEnvelope(std::string_view body, std::string_view key);
// The same over the body's own memory, with the same errors.
OpenedRecord OpenEnvelope(std::string body, std::string_view key);

// What an operator may hand over: an envelope, a whole HTTP request, or bare
// hex text; white space around it is ignored.
DecodedRecord DecodeAny(std::string_view input, std::string_view key);

// The status a report server answers for an error: 403 when decryption fails,
// 400 for everything else that is malformed, 200 for kNone.
int HttpStatusFor(DecodeError error);

// The record's program name and identity IP, whichever names its kind uses.
std::string AppNameOf(const rapidjson::Value& record);
std::string IdentityIpOf(const rapidjson::Value& record);

enum class FileError {
    kNone,
    kNotFileReport,   // missing or mistyped "logfile", "logdata", "base64", "compress"
    kBadBase64,       // "logdata" is not Base64 text
    kBadCompression,  // not a zlib stream, or it inflates past the bound
};

struct FileContent {
    FileError error = FileError::kNone;
    std::string message;
    std::string name;     // "logfile" as sent, not yet made safe
    std::string content;  // the inflated bytes (ExtractFileContent only)
    uint64_t size = 0;    // bytes of the inflated content

    bool ok() const { return error == FileError::kNone; }
};

// The default bound for inflated file content: above the library's largest
// upload (an 81 MiB core dump), far below what a zlib bomb would make.
constexpr size_t kMaxInflatedSize = 128u * 1024 * 1024;

// Takes a file report's content piece by piece as it is inflated; false
// stops it (a write that failed), and the content is then refused.
using ContentOutput = std::function<bool(const char* data, size_t size)>;

// Hands the content on as it is decoded and inflated, never holding it: the
// memory taken does not grow with it. On an error some of it may have been
// handed on already, which the caller then throws away. kBadCompression
// also when output refused a piece (message then says so).
FileContent StreamFileContent(const rapidjson::Value& record, size_t maxInflated,
                              const ContentOutput& output);
// The content in memory, for the operator's tools.
FileContent ExtractFileContent(const rapidjson::Value& record, size_t maxInflated);

// Compact JSON of a value, members in their order.
std::string ToCompactJson(const rapidjson::Value& value);
// Indented JSON (two blanks), members in their order.
std::string ToIndentedJson(const rapidjson::Value& value);

}  // namespace intake
