#pragma once

// The versions page's figures from the rows either backend reads.

#include <cstdint>
#include <string>
#include <vector>

#include "Store.h"

namespace store {

struct IssueVersionEvents {
    int64_t issueId = 0;
    std::string version;
    int64_t events = 0;
};

// Per client version, lowest first: its events, the issues whose lowest
// version it is (first seen in it), and how many of regressedVersions
// (each issue's last reopening version) name it.
std::vector<VersionRow> SummariseVersions(const std::vector<IssueVersionEvents>& rows,
                                          const std::vector<std::string>& regressedVersions);

// Lowest version first, then by day.
void SortVersionDays(std::vector<VersionDay>& days);
// Lowest version first.
void SortVersionCounts(std::vector<VersionCount>& versions);

}  // namespace store
