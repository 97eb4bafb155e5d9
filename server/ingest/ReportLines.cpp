/*
 * Turns a kept report into text: a JSON line for the journal, a readable line for the operator,
 * and the name for a file report's content. The callers format the time received once with
 * UtcTimestamp and pass the same string to JournalLine and HumanLine. Apart from the record they
 * read, the functions share no state, so they need no lock and no order of calls.
 */
#include "ReportLines.h"

#include <time.h>

#include <cstdio>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ReportDecoder.h"
#include "SafeFileName.h"

namespace ingest {

namespace {

// Takes a string as it is, even an empty one, and writes an integer in decimal, so 11 becomes
// "11". A missing member or one of another type gives the fallback. The record must be a JSON
// object, as FindMember requires.
std::string StringOr(const rapidjson::Value& record, const char* name, const char* fallback)
{
    const auto member = record.FindMember(name);
    if (member == record.MemberEnd()) {
        return fallback;
    }
    if (member->value.IsString()) {
        return std::string(member->value.GetString(), member->value.GetStringLength());
    }
    if (member->value.IsInt64()) {
        return std::to_string(member->value.GetInt64());
    }
    return fallback;
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

}  // namespace

std::string_view JournalKindName(records::RecordType type)
{
    switch (type) {
        case records::RecordType::kError:
            return "error";
        case records::RecordType::kCrash:
            return "crash";
        case records::RecordType::kKillSelf:
            return "killself";
        case records::RecordType::kFile:
            break;
    }
    // Outside the switch, so that the function returns a name for a value that is not listed, too.
    return "file";
}

std::string UtcTimestamp(int64_t ms)
{
    // Whole seconds go through gmtime_r and the rest is added as three digits: 1714564800007 gives
    // 2024-05-01T12:00:00.007Z.
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    ::gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text, length) + millis;
}

std::string AddressOfPeer(const std::string& peer)
{
    if (!peer.empty() && peer.front() == '[') {
        const size_t close = peer.find(']');
        // For "[::1]:4000" the bracket closes at index 4, so three characters from index 1 are
        // taken. A bracket that never closes leaves the text whole.
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string SavedFileName(int64_t receivedMs, const rapidjson::Value& record)
{
    const time_t seconds = static_cast<time_t>(receivedMs / 1000);
    struct tm parts;
    ::gmtime_r(&seconds, &parts);
    char stamp[40];
    const size_t length = ::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &parts);
    char millis[16];
    std::snprintf(millis, sizeof millis, "%03dZ", static_cast<int>(receivedMs % 1000));
    // The cap of 40 leaves room for the upload name: the stamp takes 19 bytes, the host up to 40
    // and the underscores 2, so at least 59 of the 120 remain.
    const std::string host = SafeFileName(intake::IdentityIpOf(record)).substr(0, 40);
    // The parts are safe already; this outer call keeps the joined name within the length limit,
    // cutting the end of the upload name first.
    return SafeFileName(std::string(stamp, length) + millis + "_" + host + "_" +
                        SafeFileName(StringOr(record, "logfile", "")));
}

std::string HumanLine(const std::string& received, const std::string& peer, size_t bodySize,
                      const rapidjson::Value& record, records::RecordType type,
                      const std::string& savedFile, size_t savedSize)
{
    std::string line = received + "  " + std::string(JournalKindName(type));
    // Pads the kind to nine columns so that the fields after it line up. The longest, "killself",
    // has eight letters and so keeps one space behind it.
    line.resize(received.size() + 2 + 9, ' ');
    line += "app=" + OrDash(intake::AppNameOf(record));
    line += " ip=" + OrDash(intake::IdentityIpOf(record));
    switch (type) {
        case records::RecordType::kError:
            line += " errno=" + StringOr(record, "error_no", "?");
            break;
        case records::RecordType::kKillSelf:
            line += " reason=" + StringOr(record, "kill_reason", "?");
            break;
        case records::RecordType::kFile: {
            line += " logfile=" + OrDash(StringOr(record, "logfile", ""));
            // The file's name with its directory's: files/... or blobs/...
            const size_t name = savedFile.find_last_of('/');
            const size_t parent =
                name == std::string::npos || name == 0 ? 0 : savedFile.find_last_of('/', name - 1);
            // For "/srv/files/a.log" the last slash is at 10 and the one before it at 4, so
            // "files/a.log" is shown. With a single slash inside, as in "files/a.log", the path is
            // shown whole.
            const std::string shown =
                parent == std::string::npos ? savedFile : savedFile.substr(parent + 1);
            line += " saved=" + shown + " (" + std::to_string(savedSize) + " bytes)";
            break;
        }
        default:
            break;
    }
    line += " body=" + std::to_string(bodySize) + " from " + peer;
    return line;
}

// The compact writer adds no line breaks and escapes those inside strings, so the result is one
// line, as the journal needs. Strings are passed with their lengths, so a zero byte does not end
// them early.
std::string JournalLine(const std::string& received, const std::string& peer, size_t bodySize,
                        const rapidjson::Value& record, records::RecordType type,
                        const std::string& savedFile, size_t savedSize)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("received");
    writer.String(received.data(), static_cast<rapidjson::SizeType>(received.size()));
    writer.Key("peer");
    writer.String(peer.data(), static_cast<rapidjson::SizeType>(peer.size()));
    writer.Key("body_size");
    writer.Uint64(bodySize);
    writer.Key("kind");
    const std::string_view kindName = JournalKindName(type);
    writer.String(kindName.data(), static_cast<rapidjson::SizeType>(kindName.size()));
    writer.Key("record");
    if (type != records::RecordType::kFile) {
        record.Accept(writer);
    } else {
        writer.StartObject();
        for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
            const std::string_view name(member->name.GetString(), member->name.GetStringLength());
            // Members are copied in their order, so the two new ones stand where the content
            // stood: logfile, logdata, pid becomes logfile, saved_file, saved_size, pid. The
            // content itself is never copied into the line.
            if (name == "logdata") {
                writer.Key("saved_file");
                writer.String(savedFile.data(), static_cast<rapidjson::SizeType>(savedFile.size()));
                writer.Key("saved_size");
                writer.Uint64(savedSize);
                continue;
            }
            member->name.Accept(writer);
            member->value.Accept(writer);
        }
        writer.EndObject();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ingest
