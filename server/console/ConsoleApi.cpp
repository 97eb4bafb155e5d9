/*
 * Answers the console's JSON requests about issues, events, hosts, versions, counts, alerts and
 * the server's state. Handle matches path and method and calls one method per route; most of these
 * pass the parameters to the query layer, turn a refused Answer into an error with Refusal, and
 * write the result as JSON. Changes to issues also add an audit row once they have succeeded, and
 * answer with the state read back or the result. Download is the exception, as it answers with a
 * file or a decoded log tail. JsonAnswer and JsonError are shared with the account API.
 */
#include "ConsoleApi.h"

#include <algorithm>
#include <cstdio>

#include <rapidjson/document.h>

#include "HexText.h"
#include "IntakeCounters.h"
#include "Queries.h"
#include "QueryJson.h"
#include "ServerStatusJson.h"
#include "TriageQueries.h"

namespace console {

namespace {

// A store without an audit log (a test's) still changes what it was told
// to; the failure to record it is the server log's.
void KeepAudit(store::Store& store, const store::AuditRow& audit)
{
    std::string error;
    if (!store.AddAudit(audit, error)) {
        std::fprintf(stderr, "vexil-report console: audit: %s\n", error.c_str());
    }
}

// How many days of trend ListIssues is asked to add to the issue list.
constexpr int kTrendDays = 14;

// A refusal in the query layer's words; the store's own words stay in the
// server's log.
http::HttpResponse Refusal(const query::Answer& answer)
{
    // Only kFailed carries the store's own words; for any other status the error was written for
    // the caller and is sent as it stands.
    if (answer.status == query::Status::kFailed) {
        std::fprintf(stderr, "vexil-report console: store: %s\n", answer.error.c_str());
        return JsonError(query::HttpStatusOf(answer.status),
                         "the store did not answer; see the server's log");
    }
    return JsonError(query::HttpStatusOf(answer.status), answer.error);
}

// Takes plain decimal digits only, so a sign, a space or "0x1" is refused. Zero is read but
// reported as false, so no route runs with an id below 1.
bool ParseId(const std::string& text, int64_t& id)
{
    // Eighteen digits always fit into int64_t, so stoll cannot throw on what passes.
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
    // For a path shorter than the prefix, compare looks at what there is and finds it unequal, so
    // no length test is needed before it.
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // For "/api/issues/12" no slash is found and rest is empty; for "/api/issues/12/" it is "/",
    // which matches no route. When end is npos the length below is far too large, and substr stops
    // at the end of the text.
    const size_t end = path.find('/', prefix.size());
    rest = end == std::string::npos ? std::string() : path.substr(end);
    return ParseId(path.substr(prefix.size(), end - prefix.size()), id);
}

// The request's parameters with name set to value (given or not).
query::Parameters With(const http::HttpFields& args, const std::string& name,
                       const std::string& value)
{
    // Every argument of that name is dropped before the route's own value is added, so
    // "/api/issues/12/events?issue=7" still lists the events of issue 12.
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
    // The name ends up between quotes in a response header, so quotes, line breaks, slashes and
    // spaces must not survive: "core dump.1" becomes "core_dump.1" and ".profile" becomes
    // "_profile". It works byte by byte, so a letter of several bytes gives several underscores.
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
    // A name with nothing but dots and underscores left tells the user nothing: ".." becomes "_."
    // and is replaced by the fallback.
    if (out.empty() || out.find_first_not_of("._") == std::string::npos) {
        return fallback;
    }
    return out;
}

// A memory map is always uploaded as "smaps": its download is named after
// the host and the time it came, so that several can sit in one folder.
std::string MemoryMapName(const model::Event& event)
{
    // The stamp is the first 19 characters of the UTC text without '-' and ':', and the "Z" is put
    // back at the end.
    std::string stamp;
    for (const char c : query::UtcText(event.receivedMs).substr(0, 19)) {
        if (c != '-' && c != ':') {
            stamp += c;
        }
    }
    // The UUID comes first, then the address, then the word "host", so the name has a middle part
    // whatever the event holds. Download passes the result through AttachmentName, which turns the
    // colons of an address into underscores.
    const std::string& host = event.hostUuid.empty() ? event.hostIp : event.hostUuid;
    return "smaps-" + (host.empty() ? std::string("host") : host) + "-" + stamp + "Z";
}

// A text member of a kept record: the log tail of a last-log report kept
// only in its record.
bool RecordText(const std::string& record, const char* member, std::string& text)
{
    // The iterative flag makes RapidJSON keep its parsing state on its own stack instead of
    // recursing, so a deeply nested record cannot exhaust the thread's stack.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(record.data(), record.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const auto it = document.FindMember(member);
    if (it == document.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    // Copied by length, because a JSON string may hold a NUL character and would otherwise be cut
    // there.
    text.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

}  // namespace

// Takes the body by value and moves it into the response, so a large listing handed over as a
// temporary is not copied.
http::HttpResponse JsonAnswer(int status, std::string body)
{
    http::HttpResponse response;
    response.status = status;
    SetHeader(response, "Content-Type", "application/json; charset=utf-8");
    response.body = std::move(body);
    return response;
}

http::HttpResponse JsonError(int status, const std::string& text)
{
    return JsonAnswer(status, query::ErrorJson(text));
}

ConsoleApi::ConsoleApi(store::Store& store, ConsoleApiOptions options)
    : m_store(store), m_options(std::move(options))
{
}

// Tests the paths one after the other. A known path with the wrong method gets 405 at once, while
// an unknown word after an id, or an id that ParseId refuses, falls through the later tests to the
// 404 at the end. The changing routes accept POST only, so following a link can alter nothing.
http::HttpResponse ConsoleApi::Handle(const http::HttpRequest& request, int64_t nowMs,
                                      const std::string& actor)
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
            return get ? Issue(id, request) : JsonError(405, "GET only");
        }
        if (rest == "/events") {
            return get ? Events(With(request.args, "issue", std::to_string(id)), nowMs)
                       : JsonError(405, "GET only");
        }
        if (rest == "/counts") {
            return get ? Counts(With(request.args, "issue", std::to_string(id)), nowMs)
                       : JsonError(405, "GET only");
        }
        if (rest == "/facets") {
            return get ? Facets(id) : JsonError(405, "GET only");
        }
        // Two routes share one method; the path itself says which way the issue is to be set.
        if (rest == "/resolve" || rest == "/reopen") {
            return post ? SetResolved(id, rest == "/resolve", nowMs, request, actor)
                        : JsonError(405, "POST only");
        }
        if (rest == "/triage") {
            return post ? TriageOne(id, nowMs, request, actor) : JsonError(405, "POST only");
        }
        if (rest == "/history") {
            return get ? IssueTriage(id) : JsonError(405, "GET only");
        }
        if (rest == "/merge") {
            return post ? Merge(id, nowMs, request, actor) : JsonError(405, "POST only");
        }
    }
    if (path == "/api/triage") {
        return post ? TriageMany(nowMs, request, actor) : JsonError(405, "POST only");
    }
    if (path == "/api/versions") {
        return get ? Versions(request.args, nowMs) : JsonError(405, "GET only");
    }
    if (SplitId(path, "/api/events/", id, rest)) {
        if (rest.empty()) {
            return get ? OneEvent(id) : JsonError(405, "GET only");
        }
        if (rest == "/download") {
            return get ? Download(id) : JsonError(405, "GET only");
        }
        if (rest == "/split") {
            return post ? Split(id, nowMs, request, actor) : JsonError(405, "POST only");
        }
    }
    if (path == "/api/hosts") {
        return get ? Hosts(request) : JsonError(405, "GET only");
    }
    const std::string hostPrefix = "/api/hosts/";
    // What follows the prefix is the host's key, taken whole and not read as a number, slashes
    // included. "/api/hosts/" without a key is no path.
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

http::HttpResponse ConsoleApi::Issues(const http::HttpRequest& request, int64_t nowMs)
{
    query::IssueListing listing;
    const query::Answer answer =
        query::ListIssues(m_store, request.args, nowMs, kTrendDays, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::IssuePageJson(listing.page, listing.filter, &listing.trend));
}

// An issue's answer is built around the listing of its hosts, so the request's arguments choose
// the range of hosts; the issue and its latest event come with the same listing.
http::HttpResponse ConsoleApi::Issue(int64_t id, const http::HttpRequest& request)
{
    query::IssueHostListing listing;
    const query::Answer answer = query::ListIssueHosts(m_store, id, request.args, 1, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(
        200, query::IssueHostPageJson(listing.issue, listing.hosts, listing.range, listing.latest));
}

// Takes parameters and not the request, so that Handle can put the path's issue id among them
// first. Counts does the same, and serves "/api/counts" with the arguments unchanged.
http::HttpResponse ConsoleApi::Events(const query::Parameters& parameters, int64_t nowMs)
{
    query::EventListing listing;
    const query::Answer answer = query::ListEvents(m_store, parameters, nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::EventListJson(listing.events, listing.filter, listing.total));
}

http::HttpResponse ConsoleApi::Facets(int64_t id)
{
    query::IssueFacets facets;
    const query::Answer answer = query::GetIssueFacets(m_store, id, facets);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::IssueFacetsJson(facets));
}

http::HttpResponse ConsoleApi::Counts(const query::Parameters& parameters, int64_t nowMs)
{
    query::CountListing listing;
    const query::Answer answer = query::ListCounts(m_store, parameters, nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::BucketRangeJson(listing.bucket, listing.sinceMs, listing.untilMs,
                                                  listing.buckets));
}

http::HttpResponse ConsoleApi::SetResolved(int64_t id, bool resolved, int64_t nowMs,
                                           const http::HttpRequest& request,
                                           const std::string& actor)
{
    // The first read tells whether the issue is there before anything is written. The second one,
    // after the change, fills the same row again, so that the answer shows what the store now
    // holds and not what was asked for.
    store::IssueRow issue;
    std::string error;
    if (!m_store.GetIssue(id, issue, error)) {
        return JsonError(404, "no issue " + std::to_string(id));
    }
    // The row is read back only if the change succeeded; either failure is answered through
    // Refusal, with the store's text kept in the log.
    if (!m_store.SetIssueResolved(id, resolved, nowMs, error) ||
        !m_store.GetIssue(id, issue, error)) {
        return Refusal({query::Status::kFailed, error});
    }
    // Recorded as plain "resolve" or "reopen", without the "triage " that the other changes of an
    // issue carry, so a search of the log for that word misses these.
    store::AuditRow audit{0,
                          nowMs,
                          actor,
                          resolved ? "resolve" : "reopen",
                          "i" + std::to_string(id),
                          request.peerAddress};
    KeepAudit(m_store, audit);
    return JsonAnswer(200, query::IssueJson(issue));
}

namespace {

// The triage fields of a form body: the change's own, and the bulk's
// "ids" (i12,14,...) and "all" apart.
struct TriageForm {
    // Every field except "ids" and "all" lands here unchecked; ParseTriageChange decides what is
    // valid.
    query::Parameters change;
    std::vector<int64_t> ids;
    // Set by "1" or "true" only; any other value, or no field at all, leaves the form without it.
    bool all = false;
};

// Sorts the body's fields. Several "ids" fields add up to one list, and of several "all" fields
// the last one counts. On false, error holds the reason and the form is half filled, so callers
// must not use it.
bool ReadTriageForm(const std::string& body, TriageForm& form, std::string& error)
{
    for (auto& field : ParseFormText(body)) {
        if (field.first == "all") {
            form.all = field.second == "1" || field.second == "true";
        } else if (field.first == "ids") {
            size_t start = 0;
            // For "i12,i14" the first comma is at 3, so "i12" is read and start becomes 4; no
            // other comma is found, so end is the size, 7, "i14" is read, and start becomes 8,
            // which ends the loop. An empty field or a trailing comma hands ParseIssueId an empty
            // text.
            while (start <= field.second.size()) {
                const size_t end = std::min(field.second.find(',', start), field.second.size());
                int64_t id = 0;
                if (!query::ParseIssueId(field.second.substr(start, end - start), id, error)) {
                    return false;
                }
                // Tested before the id is added, so the list never grows past the limit, however
                // long the body is. Repeated ids count each time.
                if (form.ids.size() >= static_cast<size_t>(query::kMaxBulkIssues)) {
                    error = "at most " + std::to_string(query::kMaxBulkIssues) + " issues at once";
                    return false;
                }
                form.ids.push_back(id);
                start = end + 1;
            }
        } else {
            form.change.push_back(std::move(field));
        }
    }
    return true;
}

// One audit row per change: the action and the issues it touched.
void AuditTriage(store::Store& store, const store::TriageChange& change,
                 const query::TriageResult& result, const std::string& what,
                 const std::string& address)
{
    // Ids 12 and 14 give "i12,i14". The list stops before it would pass 200 characters and then
    // ends in ",...", so one bulk change cannot make a row of unbounded length.
    std::string target;
    for (const int64_t id : result.ids) {
        const std::string next = (target.empty() ? "i" : ",i") + std::to_string(id);
        if (target.size() + next.size() > 200) {
            target += ",...";
            break;
        }
        target += next;
    }
    if (!what.empty()) {
        // The filter as the address gave it, printable and bounded.
        std::string shown;
        // The query comes from the client. Control characters and bytes outside ASCII become '?',
        // so they cannot break up a log or terminal that shows the row.
        for (const char c : what.substr(0, 200)) {
            shown += c >= 0x20 && c < 0x7f ? c : '?';
        }
        // The count stands before the ids because their list may be cut short: a filter that
        // changed two issues reads "matching app=x (2): i12,i14".
        target = shown + " (" + std::to_string(result.changed) + "): " + target;
    }
    store::AuditRow audit{0, change.atMs, change.actor, "triage " + change.action, target, address};
    KeepAudit(store, audit);
}

}  // namespace

http::HttpResponse ConsoleApi::TriageOne(int64_t id, int64_t nowMs,
                                         const http::HttpRequest& request, const std::string& actor)
{
    TriageForm form;
    store::TriageChange change;
    std::string error;
    // The form is read first and the change parsed from what it leaves over; both write the same
    // error, so one answer serves either failure.
    if (!ReadTriageForm(request.body, form, error) ||
        !query::ParseTriageChange(form.change, nowMs, actor, change, error)) {
        return JsonError(400, error);
    }
    // The issue is the one in the path. Ids or all=1 in the body are refused instead of ignored,
    // so a caller does not believe that several issues were changed.
    if (form.all || !form.ids.empty()) {
        return JsonError(400, "one issue's triage takes no ids; POST /api/triage for several");
    }
    query::TriageResult result;
    const query::Answer answer = query::TriageIssues(m_store, {id}, change, result);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    AuditTriage(m_store, change, result, "", request.peerAddress);
    // Answers with the issue's triage read back from the store, the same form as GET of its
    // history, so the page can redraw from it.
    return IssueTriage(id);
}

http::HttpResponse ConsoleApi::TriageMany(int64_t nowMs, const http::HttpRequest& request,
                                          const std::string& actor)
{
    TriageForm form;
    store::TriageChange change;
    std::string error;
    if (!ReadTriageForm(request.body, form, error) ||
        !query::ParseTriageChange(form.change, nowMs, actor, change, error)) {
        return JsonError(400, error);
    }
    // True when both are given (true == true) and when neither is (false == false); exactly one of
    // them gets past. So a request that lost its ids is refused and never taken to mean every
    // issue.
    if (form.all == !form.ids.empty()) {
        return JsonError(400, "either ids or all=1 (with the list's filter in the address)");
    }
    query::TriageResult result;
    // The change comes from the body and the filter from the address, so the two "until"
    // parameters, one in each, do not collide.
    const query::Answer answer =
        form.all ? query::TriageMatching(m_store, request.args, nowMs, change, result)
                 : query::TriageIssues(m_store, form.ids, change, result);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    // No row is added for a bulk change that altered nothing; the answer still carries the result.
    if (result.changed > 0) {
        AuditTriage(m_store, change, result, form.all ? "matching " + request.query : "",
                    request.peerAddress);
    }
    return JsonAnswer(200, query::TriageResultJson(result));
}

http::HttpResponse ConsoleApi::Merge(int64_t id, int64_t nowMs, const http::HttpRequest& request,
                                     const std::string& actor)
{
    // The last "into" field counts. If there is none the text stays empty, and MergeIssues decides
    // on it as on any other value.
    std::string into;
    for (const auto& field : ParseFormText(request.body)) {
        if (field.first == "into") {
            into = field.second;
        }
    }
    int64_t intoId = 0;
    const query::Answer answer = query::MergeIssues(m_store, id, into, nowMs, actor, intoId);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    store::AuditRow audit{0,
                          nowMs,
                          actor,
                          "triage merge",
                          "i" + std::to_string(id) + " into i" + std::to_string(intoId),
                          request.peerAddress};
    KeepAudit(m_store, audit);
    // Shows the issue merged into, not the one in the path, whose events have gone there.
    return IssueTriage(intoId);
}

http::HttpResponse ConsoleApi::Split(int64_t id, int64_t nowMs, const http::HttpRequest& request,
                                     const std::string& actor)
{
    // The id in the path is an event's here; issueId receives the issue the event went to, which
    // the audit row names and the answer shows.
    int64_t issueId = 0;
    const query::Answer answer = query::SplitEvent(m_store, id, nowMs, actor, issueId);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    store::AuditRow audit{0,
                          nowMs,
                          actor,
                          "triage split",
                          "e" + std::to_string(id) + " to i" + std::to_string(issueId),
                          request.peerAddress};
    KeepAudit(m_store, audit);
    return IssueTriage(issueId);
}

// Also the last step of TriageOne, Merge and Split. If it is refused there, the change and its
// audit row are already in place.
http::HttpResponse ConsoleApi::IssueTriage(int64_t id)
{
    query::IssueTriageDetail detail;
    const query::Answer answer = query::GetIssueTriage(m_store, id, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::IssueTriageJson(detail));
}

http::HttpResponse ConsoleApi::Versions(const query::Parameters& parameters, int64_t nowMs)
{
    query::VersionListing listing;
    const query::Answer answer = query::ListVersions(m_store, parameters, nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::VersionListingJson(listing));
}

http::HttpResponse ConsoleApi::OneEvent(int64_t id)
{
    query::EventDetail detail;
    const query::Answer answer = query::GetEventDetail(m_store, id, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::EventDetailJson(detail.event, detail.blobPath));
}

// Chooses between two sources: a blob kept as a file, or a last-log report whose text sits only in
// its record. An event with neither gets 404. The name for the download is put together along the
// way, starting from "event-" and the id.
http::HttpResponse ConsoleApi::Download(int64_t id)
{
    query::EventDetail detail;
    const query::Answer answer = query::GetEventDetail(m_store, id, detail);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    const model::Event& event = detail.event;
    std::string fallback = "event-" + std::to_string(id);
    http::HttpResponse response;
    std::string error;
    if (!event.blobSha256.empty()) {
        // Streamed from its file (fetched into the cache first when the
        // database keeps it): a core dump is never held in memory.
        std::string path;
        // Both a blob that cannot be brought to a local path and a file that cannot be opened
        // leave a null body, and both are answered with the same 404; the reason is not sent.
        response.file = !m_store.Blobs().LocalPath(event.blobSha256, path, error)
                            ? nullptr
                            : http::HttpFileBody::Open(path, error);
        if (response.file == nullptr) {
            return JsonError(404, "the event's content is no longer kept");
        }
        fallback += event.kind == model::EventKind::kMemoryMap ? ".smaps"
                    : event.kind == model::EventKind::kLastLog ? ".log"
                                                               : ".core";
    } else if (event.kind == model::EventKind::kLastLog) {
        std::string text;
        // The log tail is kept as Base64 text in the record and is decoded straight into the
        // response's body, so this branch needs no file. A missing member and bad Base64 get the
        // same answer.
        if (!RecordText(event.record, "logdata", text) || !text::FromBase64(text, response.body)) {
            return JsonError(404, "the event holds no readable log tail");
        }
        fallback += ".log";
    } else {
        return JsonError(404, "the event has nothing to download");
    }
    // A log is always named by its event, as in "event-7.log", and needs no cleaning, being built
    // from a number. The other names hold text that came with the event and go through
    // AttachmentName, with the fallback if nothing useful is left.
    const std::string name = event.kind == model::EventKind::kLastLog ? fallback
                             : event.kind == model::EventKind::kMemoryMap
                                 ? AttachmentName(MemoryMapName(event), fallback)
                                 : AttachmentName(event.fileName, fallback);
    // A general binary type together with "attachment" makes the browser save the content and not
    // display it, whatever it holds.
    SetHeader(response, "Content-Type", "application/octet-stream");
    SetHeader(response, "Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
}

http::HttpResponse ConsoleApi::Hosts(const http::HttpRequest& request)
{
    query::HostListing listing;
    const query::Answer answer = query::ListHostPage(m_store, request.args, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200, query::HostPageJson(listing.page, listing.range));
}

http::HttpResponse ConsoleApi::OneHost(const std::string& key, const http::HttpRequest& request,
                                       int64_t nowMs)
{
    store::HostRow host;
    // The host is looked up first, so an unknown key is answered with GetHost's refusal and not
    // with an empty list of events.
    query::Answer answer = query::GetHost(m_store, key, host);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    query::EventListing listing;
    // The key from the path replaces any "host" argument, while the other filters of the request
    // still narrow the events.
    answer = query::ListEvents(m_store, With(request.args, "host", key), nowMs, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    return JsonAnswer(200,
                      query::HostEventsJson(host, listing.events, listing.filter, listing.total));
}

http::HttpResponse ConsoleApi::Server(int64_t nowMs)
{
    store::StoreStats stats;
    std::string error;
    if (!m_store.Stats(stats, error)) {
        return Refusal({query::Status::kFailed, error});
    }
    // Null when no retention is set. Otherwise it points into m_options and so stays valid for the
    // whole call.
    const store::PrunePolicy* retention = m_options.retention ? &*m_options.retention : nullptr;
    // Without intake counters the status is still answered, with a null snapshot in their place.
    if (m_options.intake == nullptr) {
        return JsonAnswer(200, query::ServerStatusJson(stats, retention, nullptr, nowMs));
    }
    // Taken once into a local object, so that the whole answer is written from one reading of the
    // counters while the server goes on counting.
    const intake::IntakeSnapshot snapshot = m_options.intake->Snapshot();
    return JsonAnswer(200, query::ServerStatusJson(stats, retention, &snapshot, nowMs));
}

http::HttpResponse ConsoleApi::Alerts(const query::Parameters& parameters)
{
    query::AlertListing listing;
    const query::Answer answer = query::ListAlerts(m_store, parameters, listing);
    if (!answer.ok()) {
        return Refusal(answer);
    }
    // The listing comes from the store, but the alert settings are those this object was created
    // with.
    return JsonAnswer(200, query::AlertListJson(listing, m_options.alerts));
}
}  // namespace console
