#pragma once

// What operators changed of the grouping: merges and splits.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Event.h"

namespace grouping {

// Issues merged into others (by fingerprint) and events split off into
// issues of their own, as the store keeps them, applied after the grouping
// rules so that a regroup keeps what operators did.
class GroupingOverrides {
public:
    GroupingOverrides() = default;
    GroupingOverrides(const std::vector<std::pair<std::string, std::string>>& merges,
                      const std::vector<std::pair<int64_t, std::string>>& splits);

    // The event's own split's fingerprint, if it has one; then, while the
    // fingerprint was merged into another, that one (a bounded number of
    // steps: a loop in the table ends where it was met again).
    void Apply(model::Event& event) const;

private:
    std::map<std::string, std::string> m_merges;
    std::map<int64_t, std::string> m_splits;
};

}  // namespace grouping
