/*
 * Writes issues, events, hosts and time buckets into a caller's JSON writer. Row texts pass
 * through ValidUtf8 on their way out, while stored JSON is parsed by Document and written again
 * value by value, so its strings and member names get the same treatment. Each public writer
 * except Key emits one complete value, so inside an object the caller must write a key before it.
 * Nothing is kept between calls; the writer holds all the state.
 */
#include "ConsoleJson.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace console_json {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // Reads text[i] unchecked, so i must lie inside the text.
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    // These bounds narrow the second byte only; later bytes may be anything from 0x80 to 0xBF.
    // Most lead bytes leave them at the full range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing past U+10FFFF
        }
    } else {
        // A continuation byte standing alone (0x80 to 0xBF), the overlong leads 0xC0 and 0xC1, and
        // 0xF5 and above can't start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. This check must come before the loop,
    // which reads up to length - 1 bytes past the lead.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        const unsigned char min = k == 1 ? low : 0x80;
        const unsigned char max = k == 1 ? high : 0xBF;
        if (c < min || c > max) {
            return 0;
        }
    }
    return length;
}

// Bounds the recursion of Value, and so the stack a deeply nested document can use. The root has
// depth 0, so containers are written down to depth 32 and one at depth 33 becomes null; plain
// values at that depth are still written.
constexpr int kMaxDepth = 32;

void Value(Writer& out, const rapidjson::Value& value, int depth)
{
    if (depth > kMaxDepth && (value.IsArray() || value.IsObject())) {
        out.Null();
        return;
    }
    switch (value.GetType()) {
        case rapidjson::kNullType:
            out.Null();
            break;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            out.Bool(value.GetBool());
            break;
        case rapidjson::kStringType:
            Text(out, std::string_view(value.GetString(), value.GetStringLength()));
            break;
        case rapidjson::kNumberType:
            // Integers are tried before doubles because a double holds whole numbers exactly only
            // up to 2^53. A value such as 18446744073709551615 doesn't fit int64 and takes the
            // unsigned branch.
            if (value.IsInt64()) {
                out.Int64(value.GetInt64());
            } else if (value.IsUint64()) {
                out.Uint64(value.GetUint64());
            } else {
                out.Double(value.GetDouble());
            }
            break;
        case rapidjson::kArrayType:
            out.StartArray();
            for (const auto& item : value.GetArray()) {
                Value(out, item, depth + 1);
            }
            out.EndArray();
            break;
        case rapidjson::kObjectType:
            out.StartObject();
            for (const auto& member : value.GetObject()) {
                // Member names come from the stored document too, so they are cleaned like values.
                // Two names that differ only in invalid bytes can come out equal; both members are
                // still written.
                const std::string name = ValidUtf8(
                    std::string_view(member.name.GetString(), member.name.GetStringLength()));
                out.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
                Value(out, member.value, depth + 1);
            }
            out.EndObject();
            break;
    }
}

}  // namespace

std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        // One bad byte is replaced at a time and the scan resumes at the very next one, so a valid
        // character after a broken sequence survives. The bytes E2 82 41 give two replacement
        // characters and then "A".
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

void Text(Writer& out, std::string_view text)
{
    // The length is passed explicitly, so a zero byte inside the text doesn't end it.
    const std::string valid = ValidUtf8(text);
    out.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), true);
}

void Key(Writer& out, const char* name)
{
    // The name is written without a UTF-8 check, which suits the fixed names used here. Names
    // taken from data go through ValidUtf8 and out.Key instead.
    out.Key(name);
}

void Document(Writer& out, std::string_view json)
{
    // Empty or unparsable input still produces a value, so a key written just before this call is
    // never left without one.
    if (json.empty()) {
        out.Null();
        return;
    }
    // The iterative flag keeps the parser from recursing once per nesting level; only the later
    // walk through Value recurses, and that is bounded by kMaxDepth.
    rapidjson::Document document;
    // Texts are made valid on the way out, not refused on the way in.
    document.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    if (document.HasParseError()) {
        out.Null();
        return;
    }
    Value(out, document, 0);
}

void Issue(Writer& out, const IssueRow& issue)
{
    IssueWithTrend(out, issue, nullptr);
}

void IssueWithTrend(Writer& out, const IssueRow& issue, const std::vector<int64_t>* trend)
{
    out.StartObject();
    Key(out, "id");
    out.Int64(issue.id);
    Key(out, "kind");
    Text(out, issue.kind);
    Key(out, "app");
    Text(out, issue.app);
    Key(out, "title");
    Text(out, issue.title);
    Key(out, "fingerprint");
    Text(out, issue.fingerprint);
    Key(out, "first_seen");
    out.Int64(issue.firstSeenMs);
    Key(out, "last_seen");
    out.Int64(issue.lastSeenMs);
    Key(out, "count");
    out.Int64(issue.count);
    Key(out, "range_count");
    out.Int64(issue.rangeCount);
    Key(out, "hosts");
    out.Int64(issue.hosts);
    Key(out, "status");
    Text(out, issue.status);
    Key(out, "regression");
    out.Bool(issue.regression);
    Key(out, "resolved_at");
    out.Int64(issue.resolvedMs);
    // A null trend leaves the member out altogether, while an empty vector writes an empty array.
    if (trend != nullptr) {
        Key(out, "trend");
        out.StartArray();
        for (const int64_t count : *trend) {
            out.Int64(count);
        }
        out.EndArray();
    }
    out.EndObject();
}

namespace {

// Writes members only, without the braces, so that EventFull can add its own after them in the
// same object. A member added here appears in both the summary and the full form.
void EventMembers(Writer& out, const Event& event)
{
    Key(out, "id");
    out.Int64(event.id);
    Key(out, "received");
    out.Int64(event.receivedMs);
    Key(out, "peer");
    Text(out, event.peer);
    Key(out, "kind");
    Text(out, EventKindName(event.kind));
    Key(out, "app");
    Text(out, event.app);
    Key(out, "host_ip");
    Text(out, event.hostIp);
    Key(out, "host_uuid");
    Text(out, event.hostUuid);
    Key(out, "client_version");
    Text(out, event.clientVersion);
    Key(out, "code");
    // Code 0 is a value of its own, so absence is told by hasCode and written as null.
    if (event.hasCode) {
        out.Int64(event.code);
    } else {
        out.Null();
    }
    Key(out, "title");
    Text(out, event.title);
    Key(out, "issue");
    out.Int64(event.issueId);
    Key(out, "body_size");
    out.Int64(event.bodySize);
    Key(out, "blob");
    if (event.blobSha256.empty()) {
        out.Null();
    } else {
        out.StartObject();
        Key(out, "sha256");
        Text(out, event.blobSha256);
        Key(out, "size");
        out.Int64(event.blobSize);
        Key(out, "file_name");
        Text(out, event.fileName);
        out.EndObject();
    }
    Key(out, "analysis_status");
    Text(out, event.analysisStatus);
    Key(out, "linked_event");
    out.Int64(event.linkedEventId);
}

}  // namespace

void EventSummary(Writer& out, const Event& event)
{
    out.StartObject();
    EventMembers(out, event);
    out.EndObject();
}

void EventFull(Writer& out, const Event& event)
{
    out.StartObject();
    EventMembers(out, event);
    Key(out, "record");
    // The record and the analysis are embedded as nested JSON, not as quoted strings, so a reader
    // needn't parse them a second time.
    Document(out, event.record);
    Key(out, "analysis");
    Document(out, event.analysis);
    out.EndObject();
}

void Host(Writer& out, const HostRow& host)
{
    out.StartObject();
    Key(out, "key");
    Text(out, host.key);
    Key(out, "uuid");
    Text(out, host.uuid);
    Key(out, "last_ip");
    Text(out, host.lastIp);
    Key(out, "first_seen");
    out.Int64(host.firstSeenMs);
    Key(out, "last_seen");
    out.Int64(host.lastSeenMs);
    Key(out, "versions");
    out.StartArray();
    for (const std::string& version : host.versions) {
        Text(out, version);
    }
    out.EndArray();
    Key(out, "counts");
    out.StartObject();
    // Only kinds present in the map are written; a reader must take a missing kind as no count.
    for (const auto& entry : host.countsByKind) {
        const std::string name = ValidUtf8(entry.first);
        out.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
        out.Int64(entry.second);
    }
    out.EndObject();
    out.EndObject();
}

void Buckets(Writer& out, const std::vector<Bucket>& buckets)
{
    out.StartArray();
    for (const Bucket& bucket : buckets) {
        out.StartObject();
        Key(out, "start");
        out.Int64(bucket.startMs);
        Key(out, "count");
        out.Int64(bucket.count);
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace console_json
