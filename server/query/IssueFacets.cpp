/*
 * Breaks an issue's events down by tag. The issue is read first, since its event count is the
 * total from which each tag's unknown share is worked out.
 */
#include "IssueFacets.h"

#include <algorithm>

namespace query {
namespace {

// In the order an operator reads a host: the program, then the system.
const std::vector<std::string>& TagOrder()
{
    static const std::vector<std::string> order = {"version", "os",   "distribution", "kernel",
                                                   "arch",    "cpus", "memory"};
    return order;
}

}  // namespace

Answer GetIssueFacets(store::Store& store, int64_t id, IssueFacets& facets)
{
    std::string error;
    facets = IssueFacets();
    if (!store.GetIssue(id, facets.issue, error)) {
        // Only the wording of the error tells a missing issue from a failed store, so this prefix
        // must match the store's message.
        const bool missing = error.rfind("no issue ", 0) == 0;
        return {missing ? Status::kNotFound : Status::kFailed, error};
    }
    std::vector<store::TagCount> counts;
    if (!store.IssueTagCounts(id, counts, error)) {
        return {Status::kFailed, error};
    }
    const int64_t events = facets.issue.count;
    // Built from the issue row alone: one value that holds the full count.
    facets.facets.push_back({"app", {{facets.issue.app, events}}, 0, 0});
    for (const std::string& tag : TagOrder()) {
        Facet facet;
        facet.tag = tag;
        int64_t counted = 0;
        // The store gives each tag's values most events first.
        for (const store::TagCount& count : counts) {
            if (count.tag != tag) {
                continue;
            }
            counted += count.events;
            if (facet.values.size() < kFacetValues) {
                facet.values.push_back({count.value, count.events});
            } else {
                facet.other += count.events;
            }
        }
        // With 20 events of which 17 carry the tag, 3 are unknown. The counts come from a separate
        // read, and the clamp keeps the result from going negative if they exceed the total.
        facet.unknown = std::max<int64_t>(0, events - counted);
        facets.facets.push_back(std::move(facet));
    }
    return {};
}

}  // namespace query
