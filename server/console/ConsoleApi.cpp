#include "ConsoleApi.h"

#include <cstdio>

#include <rapidjson/document.h>

#include "HexText.h"
#include "IntakeCounters.h"
#include "Queries.h"
#include "QueryJson.h"

namespace {

using query::JsonWriter;
using query::WriteText;

constexpr int kTrendDays = 14;

void Key(JsonWriter& out, const char* name)
{
    out.Key(name);
}

HttpResponse Json(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    SetHeader(response, "Content-Type", "application/json; charset=utf-8");
    response.body = std::move(body);
    return response;
}

HttpResponse Json(const rapidjson::StringBuffer& buffer)
{
    return Json(200, std::string(buffer.GetString(), buffer.GetSize()));
}

// A refusal in the query layer's words; the store's own words stay in the
// server's log.
HttpResponse Refusal(const query::Answer& answer)
{
    if (answer.status == query::Status::kFailed) {
        std::fprintf(stderr, "vexil-report console: store: %s\n", answer.error.c_str());
        return JsonError(query::HttpStatusOf(answer.status),
                         "the store did not answer; see the server's log");
    }
    return JsonError(query::HttpStatusOf(answer.status), answer.error);
}

bool ParseId(const std::string& text, int64_t& id)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    id = std::stoll(text);
    return id > 0;
}

// "/api/issues/12/events" with prefix "/api/issues/": 12 and "/events".
bool SplitId(const std::string& path, const std::string& prefix, int64_t& id, std::string& rest)
{
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const size_t end = path.find('/', prefix.size());
    rest = end == std::string::npos ? std::string() : path.substr(end);
    return ParseId(path.substr(prefix.size(), end - prefix.size()), id);
}

// The request's parameters with name set to value (given or not).
query::Parameters With(const HttpFields& args, const std::string& name, const std::string& value)
{
    query::Parameters parameters;
    for (const auto& arg : args) {
        if (arg.first != name) {
            parameters.push_back(arg);
        }
    }
    parameters.emplace_back(name, value);
    return parameters;
}

// Letters, digits, '.', '-', '_' of the name the agent gave; the rest as '_'.
std::string AttachmentName(const std::string& name, const std::string& fallback)
{
    std::string out;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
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

// A text member of a kept record: the log tail of a last-log report kept
// only in its record.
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
    return Json(status, query::ErrorJson(text));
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
            return get ? Events(With(request.args, "issue", std::to_string(id)), nowMs)
                       : JsonError(405, "GET only");
        }
        if (rest == "/counts") {
            return get ? Counts(With(request.args, "issue", std::to_string(id)), nowMs)
                       : JsonError(405, "GET only");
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
        return get ? OneHost(path.substr(hostPrefix.size()), request, nowMs)
                   : JsonError(405, "GET only");
    }
    if (path == "/api/counts") {
        return get ? Counts(request.args, nowMs) : JsonError(405, "GET only");
    }
    if (path == "/api/server") {
        return get ? Server(nowMs) : JsonError(405, "GET only");
    }
    if (path == "/api/alerts") {
        return get ? Alerts(request.args) : JsonError(405, "GET only");
    }
    return JsonError(404, "no such API path");
}

HttpResponse ConsoleApi::Issues(const HttpRequest& request, int64_t nowMs)
{
    query::IssueListing listing;
    const query::Answer answer =
        query::ListIssues(m_store, request.args, nowMs, kTrendDays, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200, query::IssuePageJson(listing.page, listing.filter, &listing.trend));
}

HttpResponse ConsoleApi::Issue(int64_t id)
{
    query::IssueDetail detail;
    const query::Answer answer = query::GetIssueDetail(m_store, id, 1, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200,
                query::IssueDetailJson(detail.issue, detail.hosts, detail.versions, detail.latest));
}

HttpResponse ConsoleApi::Events(const query::Parameters& parameters, int64_t nowMs)
{
    query::EventListing listing;
    const query::Answer answer = query::ListEvents(m_store, parameters, nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200, query::EventListJson(listing.events, listing.filter));
}

HttpResponse ConsoleApi::Counts(const query::Parameters& parameters, int64_t nowMs)
{
    query::CountListing listing;
    const query::Answer answer = query::ListCounts(m_store, parameters, nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    // With the range asked for, so that a chart shows the empty hours too.
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    Key(out, "bucket");
    WriteText(out, listing.bucket);
    query::WriteTime(out, "since", listing.sinceMs);
    query::WriteTime(out, "until", listing.untilMs);
    Key(out, "counts");
    out.StartArray();
    for (const Bucket& bucket : listing.buckets) {
        query::WriteBucket(out, bucket);
    }
    out.EndArray();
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
    if (!m_store.SetIssueResolved(id, resolved, nowMs, error) ||
        !m_store.GetIssue(id, issue, error)) {
        return Refusal({query::Status::kFailed, error});
    }
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    Key(out, "issue");
    query::WriteIssue(out, issue);
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::OneEvent(int64_t id)
{
    query::EventDetail detail;
    const query::Answer answer = query::GetEventDetail(m_store, id, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200, query::EventDetailJson(detail.event, detail.blobPath));
}

HttpResponse ConsoleApi::Download(int64_t id)
{
    query::EventDetail detail;
    const query::Answer answer = query::GetEventDetail(m_store, id, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    const Event& event = detail.event;
    std::string fallback = "event-" + std::to_string(id);
    HttpResponse response;
    std::string error;
    if (!event.blobSha256.empty()) {
        if (!m_store.Blobs().Read(event.blobSha256, response.body, error)) {
            return JsonError(404, "the event's content is no longer kept");
        }
        fallback += event.kind == EventKind::kMemoryMap ? ".smaps"
                    : event.kind == EventKind::kLastLog ? ".log"
                                                        : ".core";
    } else if (event.kind == EventKind::kLastLog) {
        std::string text;
        if (!RecordText(event.record, "logdata", text) || !text::FromBase64(text, response.body)) {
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
    const query::Answer answer = query::ListHosts(m_store, hosts);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200, query::HostListJson(hosts));
}

HttpResponse ConsoleApi::OneHost(const std::string& key, const HttpRequest& request, int64_t nowMs)
{
    HostRow host;
    query::Answer answer = query::GetHost(m_store, key, host);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    query::EventListing listing;
    answer = query::ListEvents(m_store, With(request.args, "host", key), nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    Key(out, "host");
    query::WriteHost(out, host);
    Key(out, "events");
    out.StartArray();
    for (const Event& event : listing.events) {
        query::WriteEvent(out, event, false);
    }
    out.EndArray();
    Key(out, "next_before");
    if (static_cast<int>(listing.events.size()) < listing.filter.limit || listing.events.empty()) {
        out.Null();
    } else {
        out.Int64(listing.events.back().id);
    }
    out.EndObject();
    return Json(buffer);
}

HttpResponse ConsoleApi::Server(int64_t nowMs)
{
    StoreStats stats;
    std::string error;
    if (!m_store.Stats(stats, error)) {
        return Refusal({query::Status::kFailed, error});
    }
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    query::WriteTime(out, "now", nowMs);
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
    query::WriteTime(out, "oldest_event", stats.oldestEventMs);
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
        query::WriteTime(out, "started", snapshot.startedMs);
        Key(out, "received");
        out.Uint64(snapshot.received);
        Key(out, "accepted");
        out.Uint64(snapshot.accepted);
        // Minutes without traffic are left out; the page draws them as 0.
        Key(out, "per_minute");
        out.StartArray();
        for (const IntakeSnapshot::Minute& minute : snapshot.lastMinutes) {
            out.StartObject();
            query::WriteTime(out, "start", minute.startMs);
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
            WriteText(out, entry.first);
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

HttpResponse ConsoleApi::Alerts(const query::Parameters& parameters)
{
    query::AlertListing listing;
    const query::Answer answer = query::ListAlerts(m_store, parameters, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return Json(200, query::AlertListJson(listing, m_options.alerts));
}
