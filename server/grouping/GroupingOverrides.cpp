/*
 * Replaces an event's fingerprint by what operators chose. The split is looked up by event id
 * first and merges are followed from its result, so a split-off issue that was merged is followed
 * too. The fingerprint must be computed before.
 */
#include "GroupingOverrides.h"

namespace grouping {

namespace {

// A merge of a merge of ...: the store keeps none, this is for safety.
constexpr int kMaxMergeSteps = 16;

}  // namespace

GroupingOverrides::GroupingOverrides(const std::vector<std::pair<std::string, std::string>>& merges,
                                     const std::vector<std::pair<int64_t, std::string>>& splits)
    : m_merges(merges.begin(), merges.end()), m_splits(splits.begin(), splits.end())
{
}

void GroupingOverrides::Apply(model::Event& event) const
{
    const auto split = m_splits.find(event.id);
    if (split != m_splits.end()) {
        event.fingerprint = split->second;
    }
    // With a merged into b and b into c, an event of a ends at c.
    for (int step = 0; step < kMaxMergeSteps; ++step) {
        const auto merged = m_merges.find(event.fingerprint);
        if (merged == m_merges.end() || merged->second == event.fingerprint) {
            return;
        }
        event.fingerprint = merged->second;
    }
}

}  // namespace grouping
