#pragma once

// Triage changes, issue histories and the versions' figures, for the
// command line and the console alike.

#include <cstdint>
#include <string>
#include <vector>

#include "Queries.h"
#include "QueryParameters.h"
#include "Store.h"

namespace query {

// The most issues one bulk change may touch: a filter that matches more
// is refused (narrow it).
constexpr int64_t kMaxBulkIssues = 10000;

// The change the parameters name, by actor at nowMs:
//   action    resolve, reopen, ignore, snooze, assign, comment
//   version   resolve: events from this client version on reopen the issue
//   until     ignore, snooze: a time ahead ("24h", "2w", or a UTC time)
//   events    ignore: until this many more events
//   assignee  assign: a user's name (empty: nobody)
//   text      comment: the comment
// A parameter the action does not take is refused, so that a typing slip
// does not ignore an issue for good.
bool ParseTriageChange(const Parameters& parameters, int64_t nowMs, const std::string& actor,
                       store::TriageChange& change, std::string& error);

// The change applied to the issues of ids (which must exist: a missing one
// is not found), or to every issue the listing's parameters (those
// ListIssues takes, filter and all) match, at most kMaxBulkIssues.
struct TriageResult {
    std::vector<int64_t> ids;  // the issues changed
    int64_t changed = 0;
};
Answer TriageIssues(store::Store& store, const std::vector<int64_t>& ids,
                    const store::TriageChange& change, TriageResult& result);
Answer TriageMatching(store::Store& store, const Parameters& listing, int64_t nowMs,
                      const store::TriageChange& change, TriageResult& result);

// Every event of fromId into the issue "into" names (i12 or 12), by actor
// at nowMs; later events of fromId's fingerprint follow.
Answer MergeIssues(store::Store& store, int64_t fromId, const std::string& into, int64_t nowMs,
                   const std::string& actor, int64_t& intoId);
// The event into an issue of its own.
Answer SplitEvent(store::Store& store, int64_t eventId, int64_t nowMs, const std::string& actor,
                  int64_t& newIssueId);

struct IssueTriageDetail {
    store::IssueRow issue;
    std::vector<store::IssueHistoryRow> history;  // oldest first
    std::vector<store::VersionCount> versions;    // lowest version first
};
Answer GetIssueTriage(store::Store& store, int64_t id, IssueTriageDetail& detail);

// since (30d by default), until (now by default).
struct VersionListing {
    int64_t sinceMs = 0;
    int64_t untilMs = 0;
    std::vector<store::VersionRow> versions;
    std::vector<store::VersionDay> days;
};
Answer ListVersions(store::Store& store, const Parameters& parameters, int64_t nowMs,
                    VersionListing& listing);

// {"changed": N, "ids": [...]}.
std::string TriageResultJson(const TriageResult& result);
// {"issue": {...}, "history": [...], "versions": [...], "first_version", "last_version"}.
std::string IssueTriageJson(const IssueTriageDetail& detail);
// {"since", "until", "versions": [...], "days": [...]}.
std::string VersionListingJson(const VersionListing& listing);

}  // namespace query
