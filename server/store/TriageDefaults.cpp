/*
 * Answers Store's triage calls by failing them: each method passes error to NoTriage, which fills
 * in the reason and returns the false that the caller gets. No argument is examined first, so the
 * refusal is the same whatever the ids or the change. A count, a new id or an override list handed
 * in is zeroed or emptied on the way.
 */
#include "Store.h"

// A store that keeps no triage state refuses every triage operation.
namespace store {

namespace {

bool NoTriage(std::string& error)
{
    error = "this store keeps no triage";
    return false;
}

}  // namespace

bool Store::TriageIssues(const std::vector<int64_t>&, const TriageChange&, int64_t& changed,
                         std::string& error)
{
    changed = 0;
    return NoTriage(error);
}

bool Store::IssueHistory(int64_t, std::vector<IssueHistoryRow>&, std::string& error)
{
    // The rows vector stays as the caller passed it; only the false result tells that nothing was
    // read.
    return NoTriage(error);
}

bool Store::IssueVersionCounts(int64_t, std::vector<VersionCount>&, std::string& error)
{
    return NoTriage(error);
}

bool Store::VersionSummary(int64_t, int64_t, std::vector<VersionRow>&, std::vector<VersionDay>&,
                           std::string& error)
{
    return NoTriage(error);
}

bool Store::MergeIssues(int64_t, int64_t, const TriageChange&, std::string& error)
{
    return NoTriage(error);
}

bool Store::SplitEvent(int64_t, const TriageChange&, int64_t& newIssueId, std::string& error)
{
    newIssueId = 0;
    return NoTriage(error);
}

bool Store::ListGroupingOverrides(std::vector<std::pair<std::string, std::string>>& merges,
                                  std::vector<std::pair<int64_t, std::string>>& splits,
                                  std::string& error)
{
    merges.clear();
    splits.clear();
    return NoTriage(error);
}

}  // namespace store
