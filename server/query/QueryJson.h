#pragma once

// Issues, events and hosts as JSON.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "IssueFacets.h"
#include "Store.h"

// JSON of the store's answers for scripts (`--json`) and the console's
// API. Member names are stable (docs/operations.md); times are given twice,
// as UTC text ("2026-12-24T02:55:30.123Z") and as milliseconds since the
// epoch ("..._ms"). Every text is written as valid UTF-8.
namespace query {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteText(JsonWriter& writer, std::string_view text);
// "name": "2026-...Z", "name_ms": ms; a zero time as null and 0.
void WriteTime(JsonWriter& writer, const char* name, int64_t ms);

// One object each.
// With trend, "trend": the issue's daily counts, oldest first.
void WriteIssue(JsonWriter& writer, const store::IssueRow& issue,
                const std::vector<int64_t>* trend = nullptr);
// withRecord: the kept record and the analysis as JSON objects too.
void WriteEvent(JsonWriter& writer, const model::Event& event, bool withRecord);
void WriteHost(JsonWriter& writer, const store::HostRow& host);
void WriteBucket(JsonWriter& writer, const store::Bucket& bucket);

// {"issues":[...],"total":N,"limit":L,"offset":O}; with trend, each issue
// has its "trend" (an issue missing from it an empty one).
std::string IssuePageJson(const store::IssuePage& page, const store::IssueFilter& filter,
                          const std::map<int64_t, std::vector<int64_t>>* trend);
// {"events":[...],"next_before":ID or null}, and "total" when given (0 or more).
std::string EventListJson(const std::vector<model::Event>& events, const store::EventFilter& filter,
                          int64_t total = -1);
// {"hosts":[...]}
std::string HostListJson(const std::vector<store::HostRow>& hosts);
// {"hosts":[...],"total":N,"limit":L,"offset":O}
std::string HostPageJson(const store::HostPage& page, const store::PageRange& range);
// {"host":{...},"events":[...],"next_before":ID or null,"total":N}
std::string HostEventsJson(const store::HostRow& host, const std::vector<model::Event>& events,
                           const store::EventFilter& filter, int64_t total);
// {"bucket":"hour","counts":[...]}
std::string BucketsJson(const std::string& bucket, const std::vector<store::Bucket>& buckets);

// {"issue":{...},"hosts":[{"host":K,"events":N}],"versions":[...],"events":[...]}
std::string IssueDetailJson(const store::IssueRow& issue,
                            const std::vector<std::pair<std::string, int64_t>>& hosts,
                            const std::vector<std::string>& versions,
                            const std::vector<model::Event>& latest);
// {"issue":{...},"hosts":[{"host":K,"events":N}],"hosts_total":N,"limit":L,
//  "offset":O,"versions":[...],"events":[...]}: one page of the issue's hosts.
std::string IssueHostPageJson(const store::IssueRow& issue, const store::IssueHostPage& hosts,
                              const store::PageRange& range,
                              const std::vector<model::Event>& latest);
// {"issue":{...}}
std::string IssueJson(const store::IssueRow& issue);

// {"issue": id, "events": N, "facets": [{"tag", "values": [{"value",
// "events", "share"}], "other", "unknown"}]}: share is of the issue's events.
std::string IssueFacetsJson(const IssueFacets& facets);
// {"bucket":"hour","since":...,"until":...,"counts":[...]}: with the range
// asked for, so that a chart shows the empty hours too.
std::string BucketRangeJson(const std::string& bucket, int64_t sinceMs, int64_t untilMs,
                            const std::vector<store::Bucket>& buckets);
// {"event":{... with record and analysis},"blob_path":P or null}
std::string EventDetailJson(const model::Event& event, const std::string& blobPath);
// {"error":"..."}
std::string ErrorJson(const std::string& message);

// "2026-12-24T02:55:30.123Z"
std::string UtcText(int64_t ms);

}  // namespace query
