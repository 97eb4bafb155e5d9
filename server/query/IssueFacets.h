#pragma once

// An issue's events by the tags of their hosts, client version and app.

#include <cstdint>
#include <string>
#include <vector>

#include "Queries.h"

namespace query {

constexpr size_t kFacetValues = 10;  // values shown per tag; the rest are "other"

struct FacetValue {
    std::string value;
    int64_t events = 0;
};

// One tag's values, most events first, as shares of the issue's events.
struct Facet {
    std::string tag;
    std::vector<FacetValue> values;  // at most kFacetValues
    int64_t other = 0;               // events of the values left out
    int64_t unknown = 0;             // events from hosts that never gave this tag
};

struct IssueFacets {
    store::IssueRow issue;
    std::vector<Facet> facets;  // app, version, os, distribution, kernel, arch, cpus, memory
};

Answer GetIssueFacets(store::Store& store, int64_t id, IssueFacets& facets);

}  // namespace query
