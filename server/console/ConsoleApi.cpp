#include "ConsoleApi.h"

#include <cstdio>

#include <rapidjson/document.h>

#include "ConsoleJson.h"
#include "IntakeCounters.h"

namespace {

using console_json::Key;
using console_json::Text;
using console_json::Writer;

constexpr int kTrendDays = 14;
constexpr int64_t kHourMs = 3600LL * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

HttpResponse Json(const rapidjson::StringBuffer& buffer)
{
    HttpResponse response;
    SetHeader(response, "Content-Type", "application/json; charset=utf-8");
    response.body.assign(buffer.GetString(), buffer.GetSize());
    return response;
}

// The store's words stay in the server's log; the page gets a plain status.
HttpResponse StoreFailed(const std::string& error)
{
    std::fprintf(stderr, "vexil-report console: store: %s\n", error.c_str());
    return JsonError(500, "the store failed; see the server's log");
}

bool ParseInt(const std::string& text, int64_t& value)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

// "" (no bound), "<n>m", "<n>h", "<n>d" before now, or epoch milliseconds.
bool ParseTime(const std::string& text, int64_t nowMs, int64_t& ms)
{
    ms = 0;
    if (text.empty()) {
        return true;
    }
    const char unit = text.back();
    int64_t scale = 0;
    if (unit == 'm') {
        scale = 60 * 1000;
    } else if (unit == 'h') {
        scale = kHourMs;
    } else if (unit == 'd') {
        scale = kDayMs;
    }
    if (scale == 0) {
        return ParseInt(text, ms);
    }
    int64_t count = 0;
    if (!ParseInt(text.substr(0, text.size() - 1), count) || count > 100000) {
        return false;
    }
    ms = nowMs - count * scale;
    return true;
}

bool ParseLimit(const std::string& text, int fallback, int& limit)
{
    limit = fallback;
    if (text.empty()) {
        return true;
    }
    int64_t value = 0;
    if (!ParseInt(text, value) || value < 1 || value > 1000) {
        return false;
    }
    limit = static_cast<int>(value);
    return true;
}

// "/api/issues/12/events" with prefix "/api/issues/": 12 and "/events".
bool SplitId(const std::string& path, const std::string& prefix, int64_t& id, std::string& rest)
{
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const size_t end = path.find('/', prefix.size());
    const std::string digits = path.substr(prefix.size(), end - prefix.size());
    rest = end == std::string::npos ? std::string() : path.substr(end);
    return ParseInt(digits, id) && id > 0;
}

// Letters, digits, '.', '-', '_' of the name the agent gave; the rest as '_'.
std::string AttachmentName(const std::string& name, const std::string& fallback)
{
    std::string out;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        // No leading dot: not a hidden file, not a way up.
        out += plain && !(c == '.' && out.empty()) ? c : '_';
        if (out.size() >= 120) {
            break;
        }
    }
    if (out.empty() || out.find_first_not_of("._") == std::string::npos) {
        return fallback;
    }
    return out;
}

bool DecodeBase64(const std::string& text, std::string& bytes)
{
    bytes.clear();
    uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=' || c == '\n' || c == '\r') {
            continue;
        } else {
            return false;
        }
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return true;
}

// The "logdata" member of a record, for log tails kept only in the record.
bool RecordText(const std::string& record, const char* member, std::string& text)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(record.data(), record.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const auto it = document.FindMember(member);
    if (it == document.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    text.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

}  // namespace

HttpResponse JsonError(int status, const std::string& text)
{
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "error");
    Text(out, text);
    out.EndObject();
    HttpResponse response = Json(buffer);
    response.status = status;
    return response;
}

ConsoleApi::ConsoleApi(Store& store, ConsoleApiOptions options)
    : m_store(store), m_options(std::move(options))
{
}

HttpResponse ConsoleApi::Handle(const HttpRequest& request, int64_t nowMs)
{
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    int64_t id = 0;
    std::string rest;
    if (path == "/api/issues") {
        return get ? Issues(request, nowMs) : JsonError(405, "GET only");
    }
    if (SplitId(path, "/api/issues/", id, rest)) {
        if (rest.empty()) {
            return get ? Issue(id) : JsonError(405, "GET only");
        }
        if (rest == "/events") {
            return get ? IssueEvents(id, request) : JsonError(405, "GET only");
        }
        if (rest == "/counts") {
            return get ? IssueCounts(id, request, nowMs) : JsonError(405, "GET only");
        }
        if (rest == "/resolve" || rest == "/reopen") {
            return post ? SetResolved(id, rest == "/resolve", nowMs) : JsonError(405, "POST only");
        }
    }
    if (SplitId(path, "/api/events/", id, rest)) {
        if (rest.empty()) {
            return get ? OneEvent(id) : JsonError(405, "GET only");
        }
        if (rest == "/download") {
            return get ? Download(id) : JsonError(405, "GET only");
        }
    }
    if (path == "/api/hosts") {
        return get ? Hosts() : JsonError(405, "GET only");
    }
    const std::string hostPrefix = "/api/hosts/";
    if (path.compare(0, hostPrefix.size(), hostPrefix) == 0 && path.size() > hostPrefix.size()) {
        return get ? OneHost(path.substr(hostPrefix.size()), request) : JsonError(405, "GET only");
    }
    if (path == "/api/counts") {
        return get ? IssueCounts(0, request, nowMs) : JsonError(405, "GET only");
    }
    if (path == "/api/server") {
        return get ? Server(nowMs) : JsonError(405, "GET only");
    }
    return JsonError(404, "no such API path");
}

HttpResponse ConsoleApi::Issues(const HttpRequest& request, int64_t nowMs)
{
    IssueFilter filter;
    filter.kind = request.Arg("kind");
    EventKind kind{};
    if (!filter.kind.empty() && !ParseEventKind(filter.kind, kind)) {
        return JsonError(400, "kind: one of error, last-log, crash, kill-self, core-dump, memory-map");
    }
    filter.app = request.Arg("app");
    filter.host = request.Arg("host");
    filter.text = request.Arg("q");
    filter.status = request.Arg("status");
    if (!filter.status.empty() && filter.status != "open" && filter.status != "resolved") {
        return JsonError(400, "status: open or resolved");
    }
    if (!ParseTime(request.Arg("since"), nowMs, filter.sinceMs) ||
        !ParseTime(request.Arg("until"), nowMs, filter.untilMs)) {
        return JsonError(400, "since, until: 30m, 24h, 7d or milliseconds since the epoch");
    }
    const std::string sort = request.Arg("sort");
    if (!sort.empty()) {
        if (sort != "last_seen" && sort != "first_seen" && sort != "count" && sort != "hosts") {
            return JsonError(400, "sort: last_seen, first_seen, count or hosts");
        }
        filter.sort = sort;
    }
    const std::string order = request.Arg("order");
    if (!order.empty() && order != "asc" && order != "desc") {
        return JsonError(400, "order: asc or desc");
    }
    filter.descending = order != "asc";
    int64_t offset = 0;
    if (!ParseLimit(request.Arg("limit"), 50, filter.limit) ||
        (!request.Arg("offset").empty() && !ParseInt(request.Arg("offset"), offset))) {
        return JsonError(400, "limit: 1 to 1000; offset: a count");
    }
    if (offset > 100000000) {
        return JsonError(400, "offset too large");
    }
    filter.offset = static_cast<int>(offset);

    IssuePage page;
    std::string error;
    if (!m_store.ListIssues(filter, page, error)) {
        return StoreFailed(error);
    }
    std::vector<int64_t> ids;
    for (const IssueRow& issue : page.issues) {
        ids.push_back(issue.id);
    }
    std::map<int64_t, std::vector<int64_t>> trend;
    if (!ids.empty() && !m_store.DailyTrend(ids, kTrendDays, nowMs, trend, error)) {
        return StoreFailed(error);
    }

    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "total");
    out.Int64(page.total);
    Key(out, "offset");
    out.Int(filter.offset);
    Key(out, "limit");
    out.Int(filter.limit);
    Key(out, "trend_days");
    out.Int(kTrendDays);
    Key(out, "now");
    out.Int64(nowMs);
    Key(out, "issues");
    out.StartArray();
    for (const IssueRow& issue : page.issues) {
        const auto found = trend.find(issue.id);
        console_json::IssueWithTrend(out, issue, found == trend.end() ? nullptr : &found->second);
    }
    out.EndArray();
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::Issue(int64_t id)
{
    IssueRow issue;
    std::string error;
    if (!m_store.GetIssue(id, issue, error)) {
        return JsonError(404, "no issue " + std::to_string(id));
    }
    std::vector<std::pair<std::string, int64_t>> hosts;
    std::vector<std::string> versions;
    if (!m_store.IssueHosts(id, hosts, versions, error)) {
        return StoreFailed(error);
    }
    EventFilter filter;
    filter.issueId = id;
    filter.limit = 1;
    std::vector<Event> latest;
    if (!m_store.ListEvents(filter, latest, error)) {
        return StoreFailed(error);
    }

    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "issue");
    console_json::Issue(out, issue);
    Key(out, "hosts");
    out.StartArray();
    for (const auto& host : hosts) {
        out.StartObject();
        Key(out, "host");
        Text(out, host.first);
        Key(out, "events");
        out.Int64(host.second);
        out.EndObject();
    }
    out.EndArray();
    Key(out, "versions");
    out.StartArray();
    for (const std::string& version : versions) {
        Text(out, version);
    }
    out.EndArray();
    Key(out, "latest");
    if (latest.empty()) {
        out.Null();
    } else {
        console_json::EventFull(out, latest.front());
    }
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::IssueEvents(int64_t id, const HttpRequest& request)
{
    EventFilter filter;
    filter.issueId = id;
    if (!ParseLimit(request.Arg("limit"), 50, filter.limit) ||
        (!request.Arg("before").empty() && !ParseInt(request.Arg("before"), filter.beforeId))) {
        return JsonError(400, "limit: 1 to 1000; before: an event id");
    }
    std::vector<Event> events;
    std::string error;
    if (!m_store.ListEvents(filter, events, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "events");
    out.StartArray();
    for (const Event& event : events) {
        console_json::EventSummary(out, event);
    }
    out.EndArray();
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::IssueCounts(int64_t id, const HttpRequest& request, int64_t nowMs)
{
    std::string bucket = request.Arg("bucket");
    if (bucket.empty()) {
        bucket = "hour";
    }
    if (bucket != "hour" && bucket != "day") {
        return JsonError(400, "bucket: hour or day");
    }
    int64_t sinceMs = 0;
    int64_t untilMs = 0;
    if (!ParseTime(request.Arg("since"), nowMs, sinceMs) ||
        !ParseTime(request.Arg("until"), nowMs, untilMs)) {
        return JsonError(400, "since, until: 30m, 24h, 7d or milliseconds since the epoch");
    }
    // By default the last 48 hours, or the last 30 days.
    if (sinceMs == 0) {
        sinceMs = nowMs - (bucket == "hour" ? 48 * kHourMs : 30 * kDayMs);
    }
    if (untilMs == 0) {
        untilMs = nowMs + 1;
    }
    std::vector<Bucket> buckets;
    std::string error;
    if (!m_store.Counts(id, bucket, sinceMs, untilMs, buckets, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "bucket");
    Text(out, bucket);
    Key(out, "since");
    out.Int64(sinceMs);
    Key(out, "until");
    out.Int64(untilMs);
    Key(out, "counts");
    console_json::Buckets(out, buckets);
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::SetResolved(int64_t id, bool resolved, int64_t nowMs)
{
    IssueRow issue;
    std::string error;
    if (!m_store.GetIssue(id, issue, error)) {
        return JsonError(404, "no issue " + std::to_string(id));
    }
    if (!m_store.SetIssueResolved(id, resolved, nowMs, error) || !m_store.GetIssue(id, issue, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "issue");
    console_json::Issue(out, issue);
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::OneEvent(int64_t id)
{
    Event event;
    std::string error;
    if (!m_store.GetEvent(id, event, error)) {
        return JsonError(404, "no event " + std::to_string(id));
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "event");
    console_json::EventFull(out, event);
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::Download(int64_t id)
{
    Event event;
    std::string error;
    if (!m_store.GetEvent(id, event, error)) {
        return JsonError(404, "no event " + std::to_string(id));
    }
    std::string fallback = "event-" + std::to_string(id);
    HttpResponse response;
    if (!event.blobSha256.empty()) {
        if (!m_store.Blobs().Read(event.blobSha256, response.body, error)) {
            return JsonError(404, "the event's content is no longer kept");
        }
        fallback += event.kind == EventKind::kMemoryMap ? ".smaps"
                    : event.kind == EventKind::kLastLog ? ".log"
                                                        : ".core";
    } else if (event.kind == EventKind::kLastLog) {
        std::string text;
        if (!RecordText(event.record, "logdata", text) || !DecodeBase64(text, response.body)) {
            return JsonError(404, "the event holds no readable log tail");
        }
        fallback += ".log";
    } else {
        return JsonError(404, "the event has nothing to download");
    }
    const std::string name =
        event.kind == EventKind::kLastLog ? fallback : AttachmentName(event.fileName, fallback);
    SetHeader(response, "Content-Type", "application/octet-stream");
    SetHeader(response, "Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
}

HttpResponse ConsoleApi::Hosts()
{
    std::vector<HostRow> hosts;
    std::string error;
    if (!m_store.ListHosts(hosts, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "hosts");
    out.StartArray();
    for (const HostRow& host : hosts) {
        console_json::Host(out, host);
    }
    out.EndArray();
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::OneHost(const std::string& key, const HttpRequest& request)
{
    HostRow host;
    std::string error;
    if (!m_store.GetHost(key, host, error)) {
        return JsonError(404, "no such host");
    }
    EventFilter filter;
    filter.host = key;
    if (!ParseLimit(request.Arg("limit"), 100, filter.limit) ||
        (!request.Arg("before").empty() && !ParseInt(request.Arg("before"), filter.beforeId))) {
        return JsonError(400, "limit: 1 to 1000; before: an event id");
    }
    std::vector<Event> events;
    if (!m_store.ListEvents(filter, events, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "host");
    console_json::Host(out, host);
    Key(out, "events");
    out.StartArray();
    for (const Event& event : events) {
        console_json::EventSummary(out, event);
    }
    out.EndArray();
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::Server(int64_t nowMs)
{
    StoreStats stats;
    std::string error;
    if (!m_store.Stats(stats, error)) {
        return StoreFailed(error);
    }
    rapidjson::StringBuffer buffer;
    Writer out(buffer);
    out.StartObject();
    Key(out, "now");
    out.Int64(nowMs);
    Key(out, "store");
    out.StartObject();
    Key(out, "events");
    out.Int64(stats.events);
    Key(out, "issues");
    out.Int64(stats.issues);
    Key(out, "hosts");
    out.Int64(stats.hosts);
    Key(out, "database_bytes");
    out.Int64(stats.databaseBytes);
    Key(out, "blob_bytes");
    out.Int64(stats.blobBytes);
    Key(out, "oldest_event");
    out.Int64(stats.oldestEventMs);
    out.EndObject();
    Key(out, "retention");
    out.StartObject();
    Key(out, "retain_days");
    out.Int(m_options.retention.retainDays);
    Key(out, "max_store_bytes");
    out.Int64(m_options.retention.maxStoreBytes);
    out.EndObject();
    Key(out, "intake");
    if (m_options.intake == nullptr) {
        out.Null();
    } else {
        const IntakeSnapshot snapshot = m_options.intake->Snapshot();
        out.StartObject();
        Key(out, "started");
        out.Int64(snapshot.startedMs);
        Key(out, "received");
        out.Uint64(snapshot.received);
        Key(out, "accepted");
        out.Uint64(snapshot.accepted);
        // Minutes without traffic are left out; the page draws them as 0.
        Key(out, "per_minute");
        out.StartArray();
        for (const IntakeSnapshot::Minute& minute : snapshot.lastMinutes) {
            out.StartObject();
            Key(out, "start");
            out.Int64(minute.startMs);
            Key(out, "received");
            out.Uint64(minute.received);
            Key(out, "refused");
            out.Uint64(minute.refused);
            out.EndObject();
        }
        out.EndArray();
        Key(out, "refused_by_status");
        out.StartArray();
        for (const auto& entry : snapshot.refusedByStatus) {
            out.StartObject();
            Key(out, "status");
            out.Int(entry.first);
            Key(out, "count");
            out.Uint64(entry.second);
            out.EndObject();
        }
        out.EndArray();
        Key(out, "refused_by_reason");
        out.StartArray();
        for (const auto& entry : snapshot.refusedByReason) {
            out.StartObject();
            Key(out, "reason");
            Text(out, entry.first);
            Key(out, "count");
            out.Uint64(entry.second);
            out.EndObject();
        }
        out.EndArray();
        out.EndObject();
    }
    out.EndObject();
    return Json(buffer);
}
