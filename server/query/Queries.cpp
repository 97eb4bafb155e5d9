/*
 * Answers read requests in three steps: check the parameters, ask the store, turn the outcome into
 * a status. The first failure ends the request, so the output may then be partly filled and is
 * meant for use only with an ok status. Store errors arrive as texts and are sorted into statuses
 * in one place. The current time is passed in, so the relative bounds of one request share it.
 */
#include "Queries.h"

#include <algorithm>
#include <iterator>

#include "HostileText.h"

namespace query {
namespace {

constexpr int kMaxTrendDays = 90;
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

Answer BadRequest(std::string error)
{
    return {Status::kBadRequest, std::move(error)};
}

// Both backends say "no event 7", "no issue 3", "no host ..." for a row
// that is not there.
Answer FromStore(const std::string& error)
{
    // rfind with position 0 can match only at the start, so it tests for a prefix. These wordings
    // decide between not found and failed, and have to change together with the store's messages.
    const bool missing = error.rfind("no event ", 0) == 0 || error.rfind("no issue ", 0) == 0 ||
                         error.rfind("no host ", 0) == 0;
    // A filter the store does not keep (a state another version adds) is
    // the asker's to change.
    if (error.rfind(store::kUnknownFilter, 0) == 0) {
        return {Status::kBadRequest, error};
    }
    return {missing ? Status::kNotFound : Status::kFailed, error};
}

}  // namespace

int HttpStatusOf(Status status)
{
    switch (status) {
        case Status::kOk:
            return 200;
        case Status::kBadRequest:
            return 400;
        case Status::kNotFound:
            return 404;
        // A failure leaves the switch and gives 503, as would a value outside the enum. Without a
        // default label, a compiler can warn when a new status has no case.
        case Status::kFailed:
            break;
    }
    return 503;
}

Answer ListIssues(store::Store& store, const Parameters& parameters, int64_t nowMs, int trendDays,
                  IssueListing& listing)
{
    std::string error;
    // Reset first, so a reused listing carries no filter over from an earlier request.
    listing.filter = store::IssueFilter();
    if (!ParseIssueFilter(parameters, nowMs, listing.filter, error)) {
        return BadRequest(error);
    }
    if (!store.ListIssues(listing.filter, listing.page, error)) {
        return FromStore(error);
    }
    // Cleared even when no trend is wanted, so that old figures do not stand beside a new page. An
    // empty page has no ids to ask about and skips the query.
    listing.trend.clear();
    if (trendDays > 0 && !listing.page.issues.empty()) {
        std::vector<int64_t> ids;
        for (const store::IssueRow& issue : listing.page.issues) {
            ids.push_back(issue.id);
        }
        // A longer trend is shortened, not refused: 365 days become 90.
        if (!store.DailyTrend(ids, std::min(trendDays, kMaxTrendDays), nowMs, listing.trend,
                              error)) {
            return FromStore(error);
        }
    }
    return {};
}

Answer ListEvents(store::Store& store, const Parameters& parameters, int64_t nowMs,
                  EventListing& listing)
{
    std::string error;
    listing.filter = store::EventFilter();
    if (!ParseEventFilter(parameters, nowMs, listing.filter, error)) {
        return BadRequest(error);
    }
    // Set after parsing, so no parameter can change it.
    listing.filter.byReceived = true;
    // The list and the count get the same filter. If the list fails, the count is not run and
    // error keeps the first text.
    if (!store.ListEvents(listing.filter, listing.events, error) ||
        !store.CountEvents(listing.filter, listing.total, error)) {
        return FromStore(error);
    }
    return {};
}

Answer GetIssueDetail(store::Store& store, int64_t id, int latest, IssueDetail& detail)
{
    std::string error;
    // Read first, so that an unknown id is reported as not found and not as an issue without hosts
    // or events.
    if (!store.GetIssue(id, detail.issue, error)) {
        return FromStore(error);
    }
    if (!store.IssueHosts(id, detail.hosts, detail.versions, error)) {
        return FromStore(error);
    }
    store::EventFilter filter;
    filter.issueId = id;
    filter.byReceived = true;
    // latest is clamped, not refused: 0 or -3 becomes 1, and anything above kMaxLimit becomes
    // kMaxLimit.
    filter.limit = std::max(1, std::min(latest, kMaxLimit));
    if (!store.ListEvents(filter, detail.latest, error)) {
        return FromStore(error);
    }
    return {};
}

Answer ListIssueHosts(store::Store& store, int64_t id, const Parameters& paging, int latest,
                      IssueHostListing& listing)
{
    std::string error;
    // The range pages the hosts only; the latest events further down have their own limit and do
    // not move with the page.
    if (!ParsePageRange(paging, listing.range, error)) {
        return BadRequest(error);
    }
    if (!store.GetIssue(id, listing.issue, error)) {
        return FromStore(error);
    }
    if (!store.PageIssueHosts(id, listing.range, listing.hosts, error)) {
        return FromStore(error);
    }
    store::EventFilter filter;
    filter.issueId = id;
    filter.byReceived = true;
    filter.limit = std::max(1, std::min(latest, kMaxLimit));
    if (!store.ListEvents(filter, listing.latest, error)) {
        return FromStore(error);
    }
    return {};
}

Answer GetEventDetail(store::Store& store, int64_t id, EventDetail& detail)
{
    std::string error;
    if (!store.GetEvent(id, detail.event, error)) {
        return FromStore(error);
    }
    // An empty path means there is no file to offer: the event names none, or the blob store does
    // not have it. Clearing first keeps a reused detail from showing the previous event's file.
    detail.blobPath.clear();
    if (!detail.event.blobSha256.empty() && store.Blobs().Exists(detail.event.blobSha256)) {
        detail.blobPath = store.Blobs().PathOf(detail.event.blobSha256);
    }
    return {};
}

Answer ListHosts(store::Store& store, std::vector<store::HostRow>& hosts)
{
    std::string error;
    if (!store.ListHosts(hosts, error)) {
        return FromStore(error);
    }
    return {};
}

Answer ListHostPage(store::Store& store, const Parameters& paging, HostListing& listing)
{
    std::string error;
    // Collects the parameters not handled in the loop; ParsePageRange then judges them, so an
    // unknown name is its to refuse.
    Parameters range;
    listing.filter = store::HostListFilter();
    for (const auto& [name, value] : paging) {
        if (name == "q") {
            if (value.size() > kMaxFilterText) {
                return BadRequest("q is at most " + std::to_string(kMaxFilterText) + " bytes");
            }
            listing.filter.text = value;
        } else if (name == "sort") {
            // The sort is matched against the store's own list before it is passed on. The message
            // below spells the names out and has to be kept in step with that list.
            const auto known =
                std::find(std::begin(store::kHostSorts), std::end(store::kHostSorts), value);
            if (known == std::end(store::kHostSorts)) {
                return BadRequest("sort is last_seen, first_seen, host or ip");
            }
            listing.filter.sort = value;
        } else if (name == "order") {
            if (value != "asc" && value != "desc") {
                return BadRequest("order is asc or desc");
            }
            listing.filter.ascending = value == "asc";
        } else {
            range.emplace_back(name, value);
        }
    }
    if (!ParsePageRange(range, listing.range, error)) {
        return BadRequest(error);
    }
    if (!store.PageHostsBy(listing.filter, listing.range, listing.page, error)) {
        return FromStore(error);
    }
    return {};
}

Answer GetHost(store::Store& store, const std::string& key, store::HostRow& host)
{
    // The length is bounded before the key reaches the store, counted in bytes and not in
    // characters.
    if (key.empty() || key.size() > kMaxFilterText) {
        return BadRequest("a host is its UUID or IP, at most " + std::to_string(kMaxFilterText) +
                          " bytes");
    }
    std::string error;
    if (!store.GetHost(key, host, error)) {
        return FromStore(error);
    }
    return {};
}

Answer ListCounts(store::Store& store, const Parameters& parameters, int64_t nowMs,
                  CountListing& listing)
{
    listing = CountListing();
    // Without since or until the answer covers the last seven days, 604800000 ms up to now.
    listing.sinceMs = nowMs - 7 * kDayMs;
    listing.untilMs = nowMs;
    std::string error;
    for (const auto& [name, value] : parameters) {
        if (name == "issue") {
            if (!ParseIssueId(value, listing.issueId, error)) {
                return BadRequest(error);
            }
        } else if (name == "bucket") {
            if (value != "hour" && value != "day") {
                return BadRequest("bucket is not hour or day");
            }
            listing.bucket = value;
        } else if (name == "since" || name == "until") {
            // A reference to the bound being set, so both names share the parsing; the name put
            // before the error tells which one failed.
            int64_t& bound = name == "since" ? listing.sinceMs : listing.untilMs;
            if (!ParseMoment(value, nowMs, bound, error)) {
                return BadRequest(name + ": " + error);
            }
        } else {
            // The name is the asker's own text, so it is cut to 40 bytes and escaped before it is
            // echoed.
            return BadRequest("unknown parameter \"" + text::EscapeControl(name.substr(0, 40)) +
                              "\"");
        }
    }
    // Checked after the loop, because the two may come in either order and each may still be the
    // default: until set to ten days ago, without since, fails as since is seven days ago. Equal
    // bounds fail too.
    if (listing.untilMs <= listing.sinceMs) {
        return BadRequest("until is not after since");
    }
    if (!store.Counts(listing.issueId, listing.bucket, listing.sinceMs, listing.untilMs,
                      listing.buckets, error)) {
        return FromStore(error);
    }
    return {};
}

}  // namespace query
