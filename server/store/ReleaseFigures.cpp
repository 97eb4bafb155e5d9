/*
 * Folds per-issue, per-version event rows into one row per client version, and puts version lists
 * in order. SummariseVersions sums events while tracking each issue's lowest version, then credits
 * new and regressed issues, and sorts last. The ordering comes from model::CompareVersions, not
 * from plain text comparison.
 */
#include "ReleaseFigures.h"

#include <algorithm>
#include <map>

#include "VersionOrder.h"

namespace store {

std::vector<VersionRow> SummariseVersions(const std::vector<IssueVersionEvents>& rows,
                                          const std::vector<std::string>& regressedVersions)
{
    std::map<std::string, VersionRow> byVersion;
    // Points at strings inside rows, which must stay unchanged until the new issues are counted.
    std::map<int64_t, const std::string*> lowest;
    for (const IssueVersionEvents& row : rows) {
        VersionRow& version = byVersion[row.version];
        version.version = row.version;
        version.events += row.events;
        // If issue 7 has rows in 1.2 and then 1.1, and 1.1 compares lower, the pointer moves and
        // only 1.1 gains a new issue.
        auto it = lowest.find(row.issueId);
        if (it == lowest.end()) {
            lowest.emplace(row.issueId, &row.version);
        } else if (model::CompareVersions(row.version, *it->second) < 0) {
            it->second = &row.version;
        }
    }
    for (const auto& issue : lowest) {
        ++byVersion[*issue.second].newIssues;
    }
    for (const std::string& version : regressedVersions) {
        // A version without event rows still gets a row here, with zero events.
        VersionRow& row = byVersion[version];
        row.version = version;
        ++row.regressedIssues;
    }
    std::vector<VersionRow> versions;
    for (auto& entry : byVersion) {
        versions.push_back(std::move(entry.second));
    }
    std::sort(versions.begin(), versions.end(), [](const VersionRow& a, const VersionRow& b) {
        return model::CompareVersions(a.version, b.version) < 0;
    });
    return versions;
}

void SortVersionDays(std::vector<VersionDay>& days)
{
    std::sort(days.begin(), days.end(), [](const VersionDay& a, const VersionDay& b) {
        const int order = model::CompareVersions(a.version, b.version);
        return order != 0 ? order < 0 : a.dayMs < b.dayMs;
    });
}

void SortVersionCounts(std::vector<VersionCount>& versions)
{
    std::sort(versions.begin(), versions.end(), [](const VersionCount& a, const VersionCount& b) {
        return model::CompareVersions(a.version, b.version) < 0;
    });
}

}  // namespace store
