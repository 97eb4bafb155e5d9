/*
 * Builds the stored event from a report record that has passed CheckRecord. NormaliseRecord
 * branches on the record type, copies the host values under shared names, makes a one-line title
 * and finally keeps a JSON copy of the record through KeptRecord. For file reports the app comes
 * from the upload name or, for a memory map, from the first bytes of the content, with "app_name"
 * as the fallback. Members are read without a test for missing ones, so the check passed in must
 * belong to the same record.
 */
#include "NormaliseRecord.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HexText.h"
#include "HostileText.h"
#include "RecordSchema.h"

namespace records {
namespace {

constexpr int kLastLogErrorNumber = 2;
constexpr std::string_view kMemoryMapName = "smaps";

// The member must exist and be a string, as RapidJSON's operator[] and GetString require;
// CheckRecord establishes both. The length is taken from the value, so a zero byte inside the text
// does not end it. The view points into the record and must not outlive it.
std::string_view Text(const rapidjson::Value& record, const char* name)
{
    const rapidjson::Value& value = record[name];
    return std::string_view(value.GetString(), value.GetStringLength());
}

std::string Identity(std::string_view text)
{
    return text::OneLine(text, kMaxIdentity);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "<app>_g<commit>" -> "<app>", for a build tag without its time.
std::string_view WithoutCommitTag(std::string_view prefix)
{
    // The last "_g" counts, and only with 6 to 40 hex digits after it: "my_gui_gabc1234" becomes
    // "my_gui", while "my_gui" stays whole because "ui" is too short.
    const size_t tag = prefix.rfind("_g");
    if (tag == std::string_view::npos || tag == 0) {
        return prefix;
    }
    const std::string_view commit = prefix.substr(tag + 2);
    if (commit.size() < 6 || commit.size() > 40) {
        return prefix;
    }
    for (const char c : commit) {
        if (!IsHexDigit(c)) {
            return prefix;
        }
    }
    return prefix.substr(0, tag);
}

// The record as kept: its members in their order, texts as valid UTF-8, a
// file report's content replaced by its blob's reference.
std::string KeptRecord(const rapidjson::Value& record, RecordType type, const Arrival& arrival)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto writeText = [&writer](std::string_view text) {
        const std::string valid = text::ToValidUtf8(text);
        writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    };
    writer.StartObject();
    for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
        const std::string_view name(member->name.GetString(), member->name.GetStringLength());
        // The reference takes the place of "logdata" in the member order. In an error record
        // "logdata" is ordinary text and is copied like the other members.
        if (type == RecordType::kFile && name == "logdata") {
            writer.Key("blob_sha256");
            writeText(arrival.blobSha256);
            continue;
        }
        writeText(name);
        if (member->value.IsString()) {
            writeText(std::string_view(member->value.GetString(), member->value.GetStringLength()));
        } else {
            // CheckRecord lets through only strings and 32-bit integers, so a member that is not a
            // string can be read with GetInt.
            writer.Int(member->value.GetInt());
        }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string LastLogTitle(std::string_view base64)
{
    std::string tail;
    if (!text::FromBase64(base64, tail)) {
        return "log tail (not Base64 text)";
    }
    size_t lines = 0;
    for (const char c : tail) {
        lines += c == '\n' ? 1 : 0;
    }
    // Trailing line ends are skipped to find the last line with text. For "a\nb\n", end goes from
    // 4 to 3, the search back from index 2 finds the newline at 1, and last is the one character
    // at index 2. The title then reads "log tail, 4 bytes, 2 lines: b".
    size_t end = tail.size();
    while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r')) {
        --end;
    }
    const size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string_view last =
        std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1,
                                      end - (start == std::string::npos ? 0 : start + 1));
    std::string title = "log tail, " + std::to_string(tail.size()) + " bytes, " +
                        std::to_string(lines) + (lines == 1 ? " line" : " lines");
    if (!last.empty()) {
        title += ": " + std::string(last);
    }
    return title;
}

}  // namespace

std::string_view WithoutSystemInformation(std::string_view description)
{
    // Tested first because a description that holds nothing but the system information may have no
    // blank before "Linux ". Otherwise the text is cut at the first " Linux ": "bus error Linux
    // host1" becomes "bus error".
    if (description.substr(0, 6) == "Linux ") {
        return {};
    }
    const size_t at = description.find(" Linux ");
    return at == std::string_view::npos ? description : description.substr(0, at);
}

// Tries three marks in turn: a build time, then a "_core" part, then the last "_".
// "demo_b1700_gabc1234_core.7" gives "demo" at the build time. In "my_bot_core.7" the "_b" has no
// digits after it, so the first loop passes it over and "_core" gives "my_bot".
std::string AppFromUploadName(std::string_view uploadName)
{
    // The build time: "_b" and digits, then "_".
    for (size_t at = uploadName.find("_b"); at != std::string_view::npos;
         at = uploadName.find("_b", at + 1)) {
        size_t end = at + 2;
        while (end < uploadName.size() && IsDigit(uploadName[end])) {
            ++end;
        }
        if (end > at + 2 && end < uploadName.size() && uploadName[end] == '_') {
            return std::string(uploadName.substr(0, at));
        }
    }
    // No build time: the dump's own name, conventionally "core...", else
    // whatever follows the last "_".
    size_t cut = std::string_view::npos;
    for (size_t at = uploadName.find("_core"); at != std::string_view::npos;
         at = uploadName.find("_core", at + 1)) {
        const size_t after = at + 5;
        if (at > 0 && (after == uploadName.size() || uploadName[after] == '.' ||
                       uploadName[after] == '_' || uploadName[after] == '-')) {
            cut = at;
            break;
        }
    }
    if (cut == std::string_view::npos) {
        cut = uploadName.rfind('_');
    }
    // An empty result makes NormaliseRecord fall back on "app_name".
    if (cut == std::string_view::npos || cut == 0) {
        return {};
    }
    // Without a build time the commit tag may still be attached: "demo_gabc1234_core.7" is cut to
    // "demo_gabc1234" and then to "demo".
    return std::string(WithoutCommitTag(uploadName.substr(0, cut)));
}

std::string ProgramOfMemoryMap(std::string_view mapHead)
{
    // "55d0c0a4e000-55d0c0a50000 r--p 00000000 08:01 1234  /usr/bin/demo-agent"; the
    // lines after a header (Size:, Rss:, ...) begin with a letter.
    constexpr size_t kHeaderFields = 5;
    size_t start = 0;
    while (start < mapHead.size()) {
        size_t end = mapHead.find('\n', start);
        if (end == std::string_view::npos) {
            // The head may end inside a line: a cut path is no name.
            break;
        }
        std::string_view line = mapHead.substr(start, end - start);
        start = end + 1;
        // Only a first sieve: a detail line such as "Anonymous: 0 kB" also begins with a hex
        // digit, but it has too few fields to yield a path.
        if (line.empty() || !IsHexDigit(line.front())) {
            continue;
        }
        size_t at = 0;
        size_t fields = 0;
        // Steps over five fields and leaves at on the sixth; a run of blanks counts as one
        // separator. Taking the whole rest of the line keeps a path that contains blanks in one
        // piece. An anonymous region has no sixth field and gives an empty path.
        while (fields < kHeaderFields && at < line.size()) {
            const size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos) {
                at = line.size();
                break;
            }
            ++fields;
            at = line.find_first_not_of(' ', blank);
            if (at == std::string_view::npos) {
                at = line.size();
            }
        }
        std::string_view path = fields == kHeaderFields ? line.substr(at) : std::string_view();
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() &&
            path.substr(path.size() - kDeleted.size()) == kDeleted) {
            path.remove_suffix(kDeleted.size());
        }
        if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
            continue;
        }
        return std::string(path.substr(path.rfind('/') + 1));
    }
    return {};
}

bool NormaliseRecord(const rapidjson::Value& record, const RecordCheck& check,
                     const Arrival& arrival, model::Event& event, std::string& reason)
{
    if (!check.ok) {
        reason = check.reason;
        return false;
    }
    event.receivedMs = arrival.receivedMs;
    event.peer = Identity(arrival.peer);
    event.bodySize = arrival.bodySize;
    // The fields that only some kinds set are cleared first, so an event object used again carries
    // nothing over from its last record.
    event.hasCode = false;
    event.code = 0;
    event.blobSha256.clear();
    event.blobSize = 0;
    event.fileName.clear();

    switch (check.type) {
        case RecordType::kError: {
            // Error number 2 marks a log tail: "logdata" is then read as Base64 text and summed up
            // by LastLogTitle. With other numbers it goes into the title as text.
            const int number = record["error_no"].GetInt();
            event.kind = number == kLastLogErrorNumber ? model::EventKind::kLastLog
                                                       : model::EventKind::kError;
            event.app = Identity(Text(record, "app_name"));
            event.hostIp = Identity(Text(record, "identity_ip"));
            event.clientVersion = Identity(Text(record, "app_version"));
            event.hasCode = true;
            event.code = number;
            const std::string title = event.kind == model::EventKind::kLastLog
                                          ? LastLogTitle(Text(record, "logdata"))
                                          : "error " + std::to_string(number) + ": " +
                                                std::string(Text(record, "logdata"));
            event.title = text::OneLine(title, kMaxTitle);
            break;
        }
        case RecordType::kCrash: {
            event.kind = model::EventKind::kCrash;
            event.app = Identity(Text(record, "client_name"));
            event.hostIp = Identity(Text(record, "client_ip"));
            event.clientVersion = Identity(Text(record, "client_version"));
            event.title =
                text::OneLine(WithoutSystemInformation(Text(record, "crash_info")), kMaxTitle);
            // A description made only of system information comes out empty.
            if (event.title.empty()) {
                event.title = "crash";
            }
            break;
        }
        case RecordType::kKillSelf: {
            const int reasonNumber = record["kill_reason"].GetInt();
            event.kind = model::EventKind::kKillSelf;
            event.app = Identity(Text(record, "client_name"));
            event.hostIp = Identity(Text(record, "client_ip"));
            event.clientVersion = Identity(Text(record, "client_version"));
            event.hasCode = true;
            event.code = reasonNumber;
            const std::string_view text = WithoutSystemInformation(Text(record, "kill_info"));
            event.title = text::OneLine(
                "kill-self reason " + std::to_string(reasonNumber) + ": " + std::string(text),
                kMaxTitle);
            break;
        }
        case RecordType::kFile: {
            const std::string_view uploadName = Text(record, "logfile");
            // The upload name alone decides the kind: exactly "smaps" is a memory map, and other
            // names are core dumps.
            event.kind = uploadName == kMemoryMapName ? model::EventKind::kMemoryMap
                                                      : model::EventKind::kCoreDump;
            std::string app = event.kind == model::EventKind::kCoreDump
                                  ? AppFromUploadName(uploadName)
                                  : ProgramOfMemoryMap(arrival.contentHead);
            event.app = Identity(app.empty() ? Text(record, "app_name") : std::string_view(app));
            event.hostIp = Identity(Text(record, "client_ip"));
            event.clientVersion = Identity(Text(record, "cur_version"));
            event.fileName = text::ToValidUtf8(uploadName);
            event.blobSha256 = text::ToValidUtf8(arrival.blobSha256);
            event.blobSize = arrival.blobSize;
            const std::string title =
                event.kind == model::EventKind::kMemoryMap
                    ? "memory map, " + std::to_string(arrival.blobSize) + " bytes"
                    : "core dump of " + event.app;
            event.title = text::OneLine(title, kMaxTitle);
            break;
        }
    }
    // "uuid" is required in all four record types, so it is read once here, after the switch.
    event.hostUuid = Identity(Text(record, "uuid"));
    event.record = KeptRecord(record, check.type, arrival);
    reason.clear();
    return true;
}

}  // namespace records
