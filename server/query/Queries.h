#pragma once

// The store's answers the commands and the console ask for.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QueryParameters.h"
#include "Store.h"

// The questions operators ask of a store, answered alike for the query
// commands and the console's API: parameters in, the store's rows out, or
// why not. Rendering is QueryJson's and QueryText's.
namespace query {

enum class Status { kOk, kBadRequest, kNotFound, kFailed };

struct Answer {
    Status status = Status::kOk;
    std::string error;
    bool ok() const { return status == Status::kOk; }
};

// 200, 400, 404, 503 (the store did not answer).
int HttpStatusOf(Status status);

struct IssueListing {
    store::IssueFilter filter;
    store::IssuePage page;
    std::map<int64_t, std::vector<int64_t>> trend;  // with trendDays > 0
};
Answer ListIssues(store::Store& store, const Parameters& parameters, int64_t nowMs, int trendDays,
                  IssueListing& listing);

struct EventListing {
    store::EventFilter filter;
    std::vector<model::Event> events;
    int64_t total = 0;  // the filter's events, every page together
};
Answer ListEvents(store::Store& store, const Parameters& parameters, int64_t nowMs,
                  EventListing& listing);

struct IssueDetail {
    store::IssueRow issue;
    std::vector<std::pair<std::string, int64_t>> hosts;  // host key, events
    std::vector<std::string> versions;
    std::vector<model::Event> latest;  // newest first
};
Answer GetIssueDetail(store::Store& store, int64_t id, int latest, IssueDetail& detail);

struct EventDetail {
    model::Event event;
    std::string blobPath;  // the content's file, empty when none
};
Answer GetEventDetail(store::Store& store, int64_t id, EventDetail& detail);

// An issue, one page of its hosts (limit, offset), its versions and its
// latest events.
struct IssueHostListing {
    store::IssueRow issue;
    store::PageRange range;
    store::IssueHostPage hosts;
    std::vector<model::Event> latest;  // newest first
};
Answer ListIssueHosts(store::Store& store, int64_t id, const Parameters& paging, int latest,
                      IssueHostListing& listing);

Answer ListHosts(store::Store& store, std::vector<store::HostRow>& hosts);
// One page of the hosts (limit, offset).
struct HostListing {
    store::HostListFilter filter;
    store::PageRange range;
    store::HostPage page;
};
// paging: limit, offset, and q (a part of a host's key, UUID or IP), sort
// (last_seen, first_seen, host, ip) and order (asc, desc).
Answer ListHostPage(store::Store& store, const Parameters& paging, HostListing& listing);
Answer GetHost(store::Store& store, const std::string& key, store::HostRow& host);

// issue (0 or none: every event), bucket ("hour" or "day"), since (7d by
// default), until (now by default).
struct CountListing {
    int64_t issueId = 0;
    std::string bucket = "hour";
    int64_t sinceMs = 0;
    int64_t untilMs = 0;
    std::vector<store::Bucket> buckets;
};
Answer ListCounts(store::Store& store, const Parameters& parameters, int64_t nowMs,
                  CountListing& listing);

}  // namespace query
