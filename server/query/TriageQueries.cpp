/*
 * Turns triage requests into store changes and the results into JSON. A change request goes
 * through ParseTriageChange, which builds and tests one store::TriageChange; TriageIssues or
 * TriageMatching then applies it to issues named by id or found by a filter. Merging and splitting
 * skip the parser and build their change with ChangeOf. The functions that call the store return
 * an Answer, an empty one for success, and fill an output argument to be read only then. The JSON
 * writers at the end take those outputs and do not touch the store.
 */
#include "TriageQueries.h"

#include <algorithm>
#include <map>
#include <set>

#include "QueryJson.h"
#include "TriageRules.h"
#include "UserNames.h"
#include "VersionOrder.h"

namespace query {

namespace {

// Both constants are 64-bit because their product, 30 * 86,400,000 = 2,592,000,000 ms, does not
// fit in a signed 32-bit integer.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr int64_t kDefaultVersionDays = 30;

// The parameters each action takes besides itself.
const std::map<std::string, std::set<std::string>>& ActionParameters()
{
    // Built on the first call and shared after that. ParseTriageChange compares an iterator from
    // one call with end() from another, which is valid only because both calls return the same
    // map.
    static const std::map<std::string, std::set<std::string>> kTakes = {
        {"resolve", {"version"}}, {"reopen", {}},           {"ignore", {"until", "events"}},
        {"snooze", {"until"}},    {"assign", {"assignee"}}, {"comment", {"text"}},
    };
    return kTakes;
}

// A time ahead: a duration from now, or a UTC time.
bool ParseAhead(const std::string& text, int64_t nowMs, int64_t& ms, std::string& error)
{
    int64_t ahead = 0;
    // A duration is tried first and added to now: "24h" gives nowMs + 86,400,000. Nothing here
    // tests that a UTC time lies ahead; rules of that kind are left to the store's check at the
    // end of ParseTriageChange.
    if (ParseDuration(text, ahead)) {
        ms = nowMs + ahead;
        return true;
    }
    // ParseMoment reads a duration as one back from now; a UTC time is what is left.
    if (!ParseMoment(text, nowMs, ms, error)) {
        error = "until: " + error;
        return false;
    }
    return true;
}

bool ParseEvents(const std::string& text, int64_t& events, std::string& error)
{
    // The length test comes before std::stoll so that it cannot overflow: nine digits are at most
    // 999999999. The digit test keeps out signs, blanks and trailing text, which std::stoll would
    // partly accept. "0" passes both and fails on its value; "007" is read as 7.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoll(text) <= 0) {
        error = "events: a number of events from 1 to 999999999";
        return false;
    }
    events = std::stoll(text);
    return true;
}

Answer BadRequest(std::string error)
{
    return {Status::kBadRequest, std::move(error)};
}

Answer Failed(std::string error)
{
    return {Status::kFailed, std::move(error)};
}

void WriteHistory(JsonWriter& writer, const std::vector<store::IssueHistoryRow>& rows)
{
    writer.StartArray();
    for (const store::IssueHistoryRow& row : rows) {
        writer.StartObject();
        writer.Key("id");
        writer.Int64(row.id);
        WriteTime(writer, "at", row.atMs);
        writer.Key("actor");
        WriteText(writer, row.actor);
        writer.Key("action");
        WriteText(writer, row.action);
        writer.Key("detail");
        WriteText(writer, row.detail);
        writer.EndObject();
    }
    writer.EndArray();
}

}  // namespace

// Goes over the parameters twice: first to find the action, then to check the others against what
// it takes, so the action may stand anywhere in the list. After false, change may hold a part of
// the request and must not be applied.
bool ParseTriageChange(const Parameters& parameters, int64_t nowMs, const std::string& actor,
                       store::TriageChange& change, std::string& error)
{
    change = store::TriageChange();
    change.actor = actor;
    change.atMs = nowMs;
    for (const auto& [name, value] : parameters) {
        if (name == "action") {
            change.action = value;
        }
    }
    // A missing action leaves change.action empty, which matches no key, so it gets the same error
    // as an unknown one.
    const auto takes = ActionParameters().find(change.action);
    if (takes == ActionParameters().end()) {
        error = "action: one of resolve, reopen, ignore, snooze, assign, comment";
        return false;
    }
    std::set<std::string> seen;
    for (const auto& [name, value] : parameters) {
        if (name == "action") {
            continue;
        }
        if (takes->second.count(name) == 0) {
            error =
                change.action + " does not take " + (name.size() <= 40 ? name : "that parameter");
            return false;
        }
        // Without this test the later of two values would silently win: "until" as 24h and again
        // as 2w would end up as two weeks.
        if (!seen.insert(name).second) {
            error = name + " is given twice";
            return false;
        }
        bool ok = true;
        if (name == "version") {
            change.resolvedInVersion = value;
        } else if (name == "until") {
            ok = ParseAhead(value, nowMs, change.untilMs, error);
        } else if (name == "events") {
            ok = ParseEvents(value, change.untilEvents, error);
        } else if (name == "assignee") {
            // A user's name, or none; never a text to be kept as sent.
            if (!value.empty() && !accounts::IsValidUserName(value)) {
                error = "assignee: not a user name (a-z, 0-9, '.', '_', '-')";
                return false;
            }
            change.assignee = value;
        } else if (name == "text") {
            change.text = value;
        }
        if (!ok) {
            return false;
        }
    }
    // The store's own rules say whether the change is one (a snooze ahead,
    // a comment's length), here before any issue is touched.
    store::TriageState probe;
    // A dry run on a default TriageState: the changed probe and the detail are dropped, and only
    // the verdict and the error are kept. The state of a real issue plays no part here.
    std::string detail;
    return store::ApplyTriageChange(change, probe, detail, error);
}

// Applies one change to all the ids in a single store call. An empty or too long list is refused
// before the store is reached. result.ids is set only on success, so it stays empty after a
// refusal or failure.
Answer TriageIssues(store::Store& store, const std::vector<int64_t>& ids,
                    const store::TriageChange& change, TriageResult& result)
{
    result = TriageResult();
    if (ids.empty()) {
        return BadRequest("no issue given");
    }
    if (static_cast<int64_t>(ids.size()) > kMaxBulkIssues) {
        return BadRequest("at most " + std::to_string(kMaxBulkIssues) + " issues at once");
    }
    std::string error;
    if (!store.TriageIssues(ids, change, result.changed, error)) {
        return Failed(error);
    }
    // No row changed is taken to mean that none of the ids exist. With one id the message names
    // it, as in "no issue 12"; with more it stays general.
    if (result.changed == 0) {
        return {Status::kNotFound, ids.size() == 1 ? "no issue " + std::to_string(ids[0])
                                                   : std::string("none of these issues")};
    }
    result.ids = ids;
    return {};
}

// Lists first and changes afterwards, in one store call over the whole id list, so a page that
// cannot be read or a total that is too high leaves every issue untouched. A limit or offset that
// parsing put in the filter is overwritten by the paging here.
Answer TriageMatching(store::Store& store, const Parameters& listing, int64_t nowMs,
                      const store::TriageChange& change, TriageResult& result)
{
    result = TriageResult();
    store::IssueFilter filter;
    std::string error;
    if (!ParseIssueFilter(listing, nowMs, filter, error)) {
        return BadRequest(error);
    }
    // Every page of the filter's issues, collected before any changes: the
    // change may move an issue out of the filter (a status).
    filter.limit = kMaxLimit;
    filter.offset = 0;
    std::vector<int64_t> ids;
    // One round more than the whole-number quotient, to cover a remainder: with pages of 300,
    // 10000 / 300 is 33, which covers 9900 issues, and round 34 reads the last 100. The bound also
    // ends the loop if full pages keep coming.
    for (int page = 0; page <= kMaxBulkIssues / kMaxLimit; ++page) {
        store::IssuePage rows;
        if (!store.ListIssues(filter, rows, error)) {
            return Failed(error);
        }
        // Tested on each page, since the total may grow between two reads.
        if (rows.total > kMaxBulkIssues) {
            return BadRequest(std::to_string(rows.total) + " issues match; at most " +
                              std::to_string(kMaxBulkIssues) + " at once: narrow the filter");
        }
        for (const store::IssueRow& issue : rows.issues) {
            ids.push_back(issue.id);
        }
        if (rows.issues.size() < static_cast<size_t>(kMaxLimit)) {
            break;
        }
        filter.offset += kMaxLimit;
    }
    // Issues can shift between pages while these are being read, so an id may turn up twice;
    // sorting puts equal ids side by side, as std::unique needs.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // This is a success with zero changed, unlike TriageIssues, which answers not found when no
    // row changed.
    if (ids.empty()) {
        return {};  // nothing matches: nothing to change
    }
    if (!store.TriageIssues(ids, change, result.changed, error)) {
        return Failed(error);
    }
    result.ids = std::move(ids);
    return {};
}

namespace {

// The store's words for a row that is not there, or a change that is not one.
Answer FromStore(const std::string& error)
{
    // The status is chosen from the wording of the store's message: a beginning of "no issue " or
    // "no event " means not found, "split off already" anywhere means a bad request, and the rest
    // are failures. Rewording those messages in the store changes the status callers get.
    if (error.rfind("no issue ", 0) == 0 || error.rfind("no event ", 0) == 0) {
        return {Status::kNotFound, error};
    }
    if (error.find("split off already") != std::string::npos) {
        return BadRequest(error);
    }
    return Failed(error);
}

store::TriageChange ChangeOf(const char* action, int64_t nowMs, const std::string& actor)
{
    store::TriageChange change;
    change.action = action;
    change.actor = actor;
    change.atMs = nowMs;
    return change;
}

}  // namespace

Answer MergeIssues(store::Store& store, int64_t fromId, const std::string& into, int64_t nowMs,
                   const std::string& actor, int64_t& intoId)
{
    std::string error;
    if (!ParseIssueId(into, intoId, error)) {
        return BadRequest("into: " + error);
    }
    // Compared as numbers after parsing, so "i12" and "12" both count as issue 12.
    if (intoId == fromId) {
        return BadRequest("an issue cannot be merged into itself");
    }
    if (!store.MergeIssues(fromId, intoId, ChangeOf("merge", nowMs, actor), error)) {
        return FromStore(error);
    }
    return {};
}

Answer SplitEvent(store::Store& store, int64_t eventId, int64_t nowMs, const std::string& actor,
                  int64_t& newIssueId)
{
    std::string error;
    if (!store.SplitEvent(eventId, ChangeOf("split", nowMs, actor), newIssueId, error)) {
        return FromStore(error);
    }
    return {};
}

Answer GetIssueTriage(store::Store& store, int64_t id, IssueTriageDetail& detail)
{
    detail = IssueTriageDetail();
    std::string error;
    if (!store.GetIssue(id, detail.issue, error)) {
        const bool missing = error.rfind("no issue ", 0) == 0;
        return {missing ? Status::kNotFound : Status::kFailed, error};
    }
    // The issue itself is read first, so an unknown id is answered before these two reads. If one
    // of them fails, detail is already partly filled.
    if (!store.IssueHistory(id, detail.history, error) ||
        !store.IssueVersionCounts(id, detail.versions, error)) {
        return Failed(error);
    }
    return {};
}

Answer ListVersions(store::Store& store, const Parameters& parameters, int64_t nowMs,
                    VersionListing& listing)
{
    listing = VersionListing();
    listing.sinceMs = nowMs - kDefaultVersionDays * kDayMs;
    listing.untilMs = nowMs;
    std::string error;
    for (const auto& [name, value] : parameters) {
        if (name != "since" && name != "until") {
            return BadRequest("versions take since and until, not " +
                              (name.size() <= 40 ? name : std::string("that parameter")));
        }
        int64_t& bound = name == "since" ? listing.sinceMs : listing.untilMs;
        if (!ParseMoment(value, nowMs, bound, error)) {
            return BadRequest(name + ": " + error);
        }
    }
    // Tested after the loop because either bound may still have its default: a since later than
    // now, given without until, fails here. Equal bounds fail too.
    if (listing.untilMs <= listing.sinceMs) {
        return BadRequest("until must come after since");
    }
    if (!store.VersionSummary(listing.sinceMs, listing.untilMs, listing.versions, listing.days,
                              error)) {
        return Failed(error);
    }
    return {};
}

std::string TriageResultJson(const TriageResult& result)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("changed");
    writer.Int64(result.changed);
    writer.Key("ids");
    writer.StartArray();
    for (const int64_t id : result.ids) {
        writer.Int64(id);
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

std::string IssueTriageJson(const IssueTriageDetail& detail)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("issue");
    WriteIssue(writer, detail.issue, nullptr);
    writer.Key("history");
    WriteHistory(writer, detail.history);
    writer.Key("versions");
    writer.StartArray();
    for (const store::VersionCount& version : detail.versions) {
        writer.StartObject();
        writer.Key("version");
        WriteText(writer, version.version);
        writer.Key("events");
        writer.Int64(version.events);
        writer.EndObject();
    }
    writer.EndArray();
    // Versions come lowest first: the first seen in and the last.
    for (const char* end : {"first_version", "last_version"}) {
        writer.Key(end);
        if (detail.versions.empty()) {
            writer.Null();
        } else {
            const bool first = end[0] == 'f';
            WriteText(writer, (first ? detail.versions.front() : detail.versions.back()).version);
        }
    }
    writer.EndObject();
    return buffer.GetString();
}

std::string VersionListingJson(const VersionListing& listing)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    WriteTime(writer, "since", listing.sinceMs);
    WriteTime(writer, "until", listing.untilMs);
    writer.Key("versions");
    writer.StartArray();
    for (const store::VersionRow& row : listing.versions) {
        writer.StartObject();
        writer.Key("version");
        WriteText(writer, row.version);
        writer.Key("events");
        writer.Int64(row.events);
        writer.Key("new_issues");
        writer.Int64(row.newIssues);
        writer.Key("regressed_issues");
        writer.Int64(row.regressedIssues);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("days");
    writer.StartArray();
    // The days are a flat list: each row repeats its version instead of being nested under that
    // version's entry above.
    for (const store::VersionDay& day : listing.days) {
        writer.StartObject();
        writer.Key("version");
        WriteText(writer, day.version);
        WriteTime(writer, "day", day.dayMs);
        writer.Key("events");
        writer.Int64(day.events);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

}  // namespace query
