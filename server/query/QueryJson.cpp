/*
 * Builds the JSON answers for issues, events, hosts and counts in one forward pass over a
 * RapidJSON writer. Each function returning a whole document owns a local buffer and writer, opens
 * the root object, lets the shared Write functions append its parts, closes the root and takes the
 * text out through Finish. The Write functions keep no state of their own: they append at the
 * caller's position, so the order of calls is the order of members. The writer does not check
 * UTF-8 itself, so stored texts are repaired on the way in, and embedded JSON is validated when
 * parsed.
 */
#include "QueryJson.h"

#include <algorithm>

#include <time.h>

#include <rapidjson/document.h>

#include "HostileText.h"

namespace query {
namespace {

// Takes the name as a C string whose length is found by its terminator, which suits the fixed
// names used here. A name that comes from data needs the overload with a length and a UTF-8 repair
// first, as the counts in WriteHost have.
void Key(JsonWriter& writer, const char* name)
{
    writer.Key(name);
}

// A kept JSON text (the record, an analysis) as a value; what does not
// parse as an object is written as text.
void WriteEmbedded(JsonWriter& writer, const std::string& json)
{
    // Nothing kept becomes null, so a reader can tell it from a text that would not parse, which
    // arrives as a string.
    if (json.empty()) {
        writer.Null();
        return;
    }
    rapidjson::Document document;
    // The iterative flag keeps the parser's nesting on its own allocated stack instead of the call
    // stack. The encoding flag turns malformed UTF-8 into a parse error, which matters because
    // Accept below passes the strings on without WriteText's repair.
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        json.data(), json.size());
    // Text after the closing brace is a parse error too. A valid text with another root, such as
    // [1,2], parses but is no object, so it goes out as the string "[1,2]".
    if (document.HasParseError() || !document.IsObject()) {
        WriteText(writer, json);
        return;
    }
    // Replays the parsed object into the writer, so it becomes a nested value and not a quoted
    // string. Member order is kept, the spacing of the kept text is not.
    document.Accept(writer);
}

// Copies the text out, since the buffer is a local of the caller and ends with it. Call it after
// the root's EndObject; before that the text is still an incomplete document.
std::string Finish(const rapidjson::StringBuffer& buffer)
{
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Writes the pairs in the order given, as an array and not as an object keyed by host, so that
// order survives. No hosts gives [], not null.
void WriteIssueHosts(JsonWriter& writer, const std::vector<std::pair<std::string, int64_t>>& hosts)
{
    writer.StartArray();
    for (const auto& [host, count] : hosts) {
        writer.StartObject();
        Key(writer, "host");
        WriteText(writer, host);
        Key(writer, "events");
        writer.Int64(count);
        writer.EndObject();
    }
    writer.EndArray();
}

// The array is written even when empty, so the member it belongs to keeps one type for readers.
void WriteTexts(JsonWriter& writer, const std::vector<std::string>& texts)
{
    writer.StartArray();
    for (const std::string& text : texts) {
        WriteText(writer, text);
    }
    writer.EndArray();
}

// Events in a list go without their record and analysis; only EventDetailJson asks for those.
void WriteEvents(JsonWriter& writer, const std::vector<model::Event>& events)
{
    writer.StartArray();
    for (const model::Event& event : events) {
        WriteEvent(writer, event, false);
    }
    writer.EndArray();
}

// A full page may have a next one: its events are older than the last.
void WriteNextBefore(JsonWriter& writer, const std::vector<model::Event>& events,
                     const store::EventFilter& filter)
{
    // The key is written in both cases, so a reader can test the value for null and need not look
    // for a missing member.
    Key(writer, "next_before");
    // With a limit of 50, 50 events ending in id 812 give 812, while 49 give null. When exactly 50
    // events were left, the id is still given and the next page comes back empty. The empty test
    // comes first because back() needs an element, even with a limit of 0.
    if (!events.empty() && static_cast<int>(events.size()) >= filter.limit) {
        writer.Int64(events.back().id);
    } else {
        writer.Null();
    }
}

// Appends two members and no object of its own, so the caller must be inside an open object. These
// are the values of the range passed in, not the number of rows returned.
void WriteRange(JsonWriter& writer, const store::PageRange& range)
{
    Key(writer, "limit");
    writer.Int(range.limit);
    Key(writer, "offset");
    writer.Int(range.offset);
}

}  // namespace

// Gives the whole seconds to gmtime_r and adds the milliseconds by hand, since strftime has no
// field for them: 1500 gives "1970-01-01T00:00:01.500Z". A negative time, or one the calendar call
// cannot convert, gives an empty text. Zero is the epoch itself here; treating it as unset is up
// to WriteTime.
std::string UtcText(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    // Refusing negative times also keeps the remainder below within 0 to 999, so it fits the three
    // digits. gmtime_r fills the caller's struct and shares no static buffer between threads.
    if (ms < 0 || ::gmtime_r(&seconds, &parts) == nullptr) {
        return "";
    }
    char text[40];
    const size_t length = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    // Zero padding keeps the fraction three digits wide: 7 ms is ".007Z", not ".7Z".
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text, length) + millis;
}

// Repairs the encoding first, because the writer escapes quotes and control characters but copies
// other bytes as they are. The length is passed along, so a zero byte within the text does not cut
// it short.
void WriteText(JsonWriter& writer, std::string_view text)
{
    const std::string valid = text::ToValidUtf8(text);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

// Appends two members to the open object, so it must not follow a Key call that still waits for
// its value.
void WriteTime(JsonWriter& writer, const char* name, int64_t ms)
{
    writer.Key(name);
    // Zero or less counts as no time, and the text is null instead of a date in 1970. The number
    // below is still written unchanged, so 0 stays 0 there.
    if (ms <= 0) {
        writer.Null();
    } else {
        WriteText(writer, UtcText(ms));
    }
    const std::string msName = std::string(name) + "_ms";
    writer.Key(msName.c_str(), static_cast<rapidjson::SizeType>(msName.size()));
    writer.Int64(ms);
}

// A null trend leaves the member out, while an empty vector writes "trend":[]; IssuePageJson
// relies on that difference.
void WriteIssue(JsonWriter& writer, const store::IssueRow& issue, const std::vector<int64_t>* trend)
{
    writer.StartObject();
    Key(writer, "id");
    writer.Int64(issue.id);
    Key(writer, "kind");
    WriteText(writer, issue.kind);
    Key(writer, "app");
    WriteText(writer, issue.app);
    Key(writer, "title");
    WriteText(writer, issue.title);
    Key(writer, "fingerprint");
    WriteText(writer, issue.fingerprint);
    WriteTime(writer, "first_seen", issue.firstSeenMs);
    WriteTime(writer, "last_seen", issue.lastSeenMs);
    Key(writer, "count");
    writer.Int64(issue.count);
    Key(writer, "range_count");
    writer.Int64(issue.rangeCount);
    Key(writer, "hosts");
    writer.Int64(issue.hosts);
    Key(writer, "status");
    WriteText(writer, issue.status);
    Key(writer, "regression");
    writer.Bool(issue.regression);
    WriteTime(writer, "resolved", issue.resolvedMs);
    Key(writer, "resolved_in_version");
    WriteText(writer, issue.resolvedInVersion);
    Key(writer, "regressed_in_version");
    WriteText(writer, issue.regressedInVersion);
    // An ignore's or snooze's bounds: the time, and the events still to come.
    WriteTime(writer, "until", issue.untilMs);
    Key(writer, "until_events");
    // untilCount is compared with the issue's total count, so what goes out is the remainder: a
    // bound of 100 with 92 events counted gives 8. Once the count has passed the bound the result
    // is held at 0. Without a bound the value is null, which keeps "no bound" apart from "none
    // left".
    if (issue.untilCount > 0) {
        writer.Int64(std::max<int64_t>(0, issue.untilCount - issue.count));
    } else {
        writer.Null();
    }
    Key(writer, "assignee");
    WriteText(writer, issue.assignee);
    if (trend != nullptr) {
        Key(writer, "trend");
        writer.StartArray();
        for (const int64_t count : *trend) {
            writer.Int64(count);
        }
        writer.EndArray();
    }
    writer.EndObject();
}

// Writes the same members for lists and for the detail, with the two embedded texts added only on
// request because they can be large.
void WriteEvent(JsonWriter& writer, const model::Event& event, bool withRecord)
{
    writer.StartObject();
    Key(writer, "id");
    writer.Int64(event.id);
    WriteTime(writer, "received", event.receivedMs);
    Key(writer, "kind");
    WriteText(writer, model::EventKindName(event.kind));
    Key(writer, "app");
    WriteText(writer, event.app);
    Key(writer, "host_ip");
    WriteText(writer, event.hostIp);
    Key(writer, "host_uuid");
    WriteText(writer, event.hostUuid);
    Key(writer, "client_version");
    WriteText(writer, event.clientVersion);
    Key(writer, "code");
    // A code of 0 is a value of its own, so a missing one is marked by hasCode and written as
    // null.
    if (event.hasCode) {
        writer.Int64(event.code);
    } else {
        writer.Null();
    }
    Key(writer, "title");
    WriteText(writer, event.title);
    Key(writer, "issue_id");
    writer.Int64(event.issueId);
    Key(writer, "fingerprint");
    WriteText(writer, event.fingerprint);
    Key(writer, "grouping_version");
    writer.Int(event.groupingVersion);
    Key(writer, "peer");
    WriteText(writer, event.peer);
    Key(writer, "body_size");
    writer.Int64(event.bodySize);
    Key(writer, "file_name");
    WriteText(writer, event.fileName);
    Key(writer, "blob_sha256");
    WriteText(writer, event.blobSha256);
    Key(writer, "blob_size");
    writer.Int64(event.blobSize);
    Key(writer, "analysis_status");
    WriteText(writer, event.analysisStatus);
    Key(writer, "linked_event_id");
    writer.Int64(event.linkedEventId);
    // Without the flag both members are absent, not null; null means they were asked for and the
    // kept text is empty.
    if (withRecord) {
        Key(writer, "record");
        WriteEmbedded(writer, event.record);
        Key(writer, "analysis");
        WriteEmbedded(writer, event.analysis);
    }
    writer.EndObject();
}

// Used for hosts in lists and for the single host of HostEventsJson, so a change of members here
// shows in both.
void WriteHost(JsonWriter& writer, const store::HostRow& host)
{
    writer.StartObject();
    Key(writer, "key");
    WriteText(writer, host.key);
    Key(writer, "uuid");
    WriteText(writer, host.uuid);
    Key(writer, "last_ip");
    WriteText(writer, host.lastIp);
    WriteTime(writer, "first_seen", host.firstSeenMs);
    WriteTime(writer, "last_seen", host.lastSeenMs);
    Key(writer, "versions");
    writer.StartArray();
    for (const std::string& version : host.versions) {
        WriteText(writer, version);
    }
    writer.EndArray();
    Key(writer, "counts");
    writer.StartObject();
    // The kinds become member names, so they are repaired like texts and written with their
    // length. Only kinds present in the map appear; a reader should take a missing one as absent,
    // not expect a 0.
    for (const auto& [kind, count] : host.countsByKind) {
        const std::string valid = text::ToValidUtf8(kind);
        writer.Key(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
        writer.Int64(count);
    }
    writer.EndObject();
    writer.EndObject();
}

// Carries the start and the count only; the bucket's width is given once, by the "bucket" member
// of the enclosing document.
void WriteBucket(JsonWriter& writer, const store::Bucket& bucket)
{
    writer.StartObject();
    WriteTime(writer, "start", bucket.startMs);
    Key(writer, "count");
    writer.Int64(bucket.count);
    writer.EndObject();
}

std::string IssuePageJson(const store::IssuePage& page, const store::IssueFilter& filter,
                          const std::map<int64_t, std::vector<int64_t>>* trend)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "issues");
    writer.StartArray();
    // Static, so the pointer taken below stays valid while WriteIssue reads it.
    static const std::vector<int64_t> kNoCounts;
    for (const store::IssueRow& issue : page.issues) {
        const std::vector<int64_t>* counts = nullptr;
        // With trends for issue 7 only, a page of 7 and 9 gives 9 an empty array, so every issue
        // on the page has the member. With no map at all, none has it.
        if (trend != nullptr) {
            const auto found = trend->find(issue.id);
            counts = found == trend->end() ? &kNoCounts : &found->second;
        }
        WriteIssue(writer, issue, counts);
    }
    writer.EndArray();
    Key(writer, "total");
    writer.Int64(page.total);
    Key(writer, "limit");
    writer.Int(filter.limit);
    Key(writer, "offset");
    writer.Int(filter.offset);
    // The order the list came in: free text ranks by relevance unless a
    // sort was asked for.
    Key(writer, "sort");
    // Written directly, without WriteText, so the filter's sort name has to be valid UTF-8
    // already.
    writer.String(filter.sort.c_str());
    Key(writer, "order");
    writer.String(filter.descending ? "desc" : "asc");
    writer.EndObject();
    return Finish(buffer);
}

// Shares are fractions of the issue's whole event count, not of the values listed, so those of one
// tag may add up to less than 1. The rest is given as plain counts in "other" and "unknown".
std::string IssueFacetsJson(const IssueFacets& facets)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    const int64_t events = facets.issue.count;
    const auto share = [&](int64_t count) {
        // 3 of 12 events give 0.25. An issue without events gives 0.0, since 0/0 would be NaN,
        // which the writer does not write and which would leave the member without a value.
        return events > 0 ? static_cast<double>(count) / static_cast<double>(events) : 0.0;
    };
    writer.StartObject();
    Key(writer, "issue");
    writer.Int64(facets.issue.id);
    Key(writer, "events");
    writer.Int64(events);
    Key(writer, "facets");
    writer.StartArray();
    for (const Facet& facet : facets.facets) {
        writer.StartObject();
        Key(writer, "tag");
        WriteText(writer, facet.tag);
        Key(writer, "values");
        writer.StartArray();
        for (const FacetValue& value : facet.values) {
            writer.StartObject();
            Key(writer, "value");
            WriteText(writer, value.value);
            Key(writer, "events");
            writer.Int64(value.events);
            Key(writer, "share");
            writer.Double(share(value.events));
            writer.EndObject();
        }
        writer.EndArray();
        Key(writer, "other");
        writer.Int64(facet.other);
        Key(writer, "unknown");
        writer.Int64(facet.unknown);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return Finish(buffer);
}

std::string EventListJson(const std::vector<model::Event>& events, const store::EventFilter& filter,
                          int64_t total)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "events");
    WriteEvents(writer, events);
    WriteNextBefore(writer, events, filter);
    // A negative total means it was not counted and leaves the member out; a true 0 is written.
    if (total >= 0) {
        Key(writer, "total");
        writer.Int64(total);
    }
    writer.EndObject();
    return Finish(buffer);
}

// Unlike EventListJson it writes the total in every case, so the caller must have counted it.
std::string HostEventsJson(const store::HostRow& host, const std::vector<model::Event>& events,
                           const store::EventFilter& filter, int64_t total)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "host");
    WriteHost(writer, host);
    Key(writer, "events");
    WriteEvents(writer, events);
    WriteNextBefore(writer, events, filter);
    Key(writer, "total");
    writer.Int64(total);
    writer.EndObject();
    return Finish(buffer);
}

// "total" comes from the page and may exceed the hosts listed; limit and offset come from the
// range that was asked for.
std::string HostPageJson(const store::HostPage& page, const store::PageRange& range)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "hosts");
    writer.StartArray();
    for (const store::HostRow& host : page.hosts) {
        WriteHost(writer, host);
    }
    writer.EndArray();
    Key(writer, "total");
    writer.Int64(page.total);
    WriteRange(writer, range);
    writer.EndObject();
    return Finish(buffer);
}

// The unpaged form: it has no total, limit or offset.
std::string HostListJson(const std::vector<store::HostRow>& hosts)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "hosts");
    writer.StartArray();
    for (const store::HostRow& host : hosts) {
        WriteHost(writer, host);
    }
    writer.EndArray();
    writer.EndObject();
    return Finish(buffer);
}

// Buckets go out as given, without filling gaps between them.
std::string BucketsJson(const std::string& bucket, const std::vector<store::Bucket>& buckets)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "bucket");
    WriteText(writer, bucket);
    Key(writer, "counts");
    writer.StartArray();
    for (const store::Bucket& one : buckets) {
        WriteBucket(writer, one);
    }
    writer.EndArray();
    writer.EndObject();
    return Finish(buffer);
}

// The issue is written without a trend, and the events without their records.
std::string IssueDetailJson(const store::IssueRow& issue,
                            const std::vector<std::pair<std::string, int64_t>>& hosts,
                            const std::vector<std::string>& versions,
                            const std::vector<model::Event>& latest)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "issue");
    WriteIssue(writer, issue);
    Key(writer, "hosts");
    WriteIssueHosts(writer, hosts);
    Key(writer, "versions");
    WriteTexts(writer, versions);
    Key(writer, "events");
    WriteEvents(writer, latest);
    writer.EndObject();
    return Finish(buffer);
}

// "hosts" holds one page and "hosts_total" the full number, while limit and offset apply to the
// hosts alone, not to the versions or events.
std::string IssueHostPageJson(const store::IssueRow& issue, const store::IssueHostPage& hosts,
                              const store::PageRange& range,
                              const std::vector<model::Event>& latest)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "issue");
    WriteIssue(writer, issue);
    Key(writer, "hosts");
    WriteIssueHosts(writer, hosts.hosts);
    Key(writer, "hosts_total");
    writer.Int64(hosts.total);
    WriteRange(writer, range);
    Key(writer, "versions");
    WriteTexts(writer, hosts.versions);
    Key(writer, "events");
    WriteEvents(writer, latest);
    writer.EndObject();
    return Finish(buffer);
}

std::string IssueJson(const store::IssueRow& issue)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "issue");
    WriteIssue(writer, issue);
    writer.EndObject();
    return Finish(buffer);
}

// Each end of the range goes through WriteTime and so takes two members, as "since" and
// "since_ms".
std::string BucketRangeJson(const std::string& bucket, int64_t sinceMs, int64_t untilMs,
                            const std::vector<store::Bucket>& buckets)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "bucket");
    WriteText(writer, bucket);
    WriteTime(writer, "since", sinceMs);
    WriteTime(writer, "until", untilMs);
    Key(writer, "counts");
    writer.StartArray();
    for (const store::Bucket& one : buckets) {
        WriteBucket(writer, one);
    }
    writer.EndArray();
    writer.EndObject();
    return Finish(buffer);
}

std::string EventDetailJson(const model::Event& event, const std::string& blobPath)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "event");
    WriteEvent(writer, event, true);
    Key(writer, "blob_path");
    // An empty path stands for no stored file and becomes null, so readers need not test for an
    // empty string.
    if (blobPath.empty()) {
        writer.Null();
    } else {
        WriteText(writer, blobPath);
    }
    writer.EndObject();
    return Finish(buffer);
}

// The message may quote what the caller sent, so it is repaired and escaped like other text.
std::string ErrorJson(const std::string& message)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Key(writer, "error");
    WriteText(writer, message);
    writer.EndObject();
    return Finish(buffer);
}

}  // namespace query
