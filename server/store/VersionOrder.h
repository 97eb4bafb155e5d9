#pragma once

// How client versions compare, for filters by version.

#include <string_view>
#include <vector>

#include "Store.h"

namespace store {

// Versions as people read them: runs of digits compare as numbers, runs of
// letters as text, and separators (. - _ + ~ and blanks) only divide runs.
// A missing number counts as 0 ("5.2" equals "5.2.0"); letters where the
// other version has ended mark a pre-release ("5.2-rc1" comes before
// "5.2"). Negative: a before b; 0: equal; positive: after.
int CompareVersions(std::string_view a, std::string_view b);

// Whether version lies within every bound.
bool VersionWithin(std::string_view version, const std::vector<VersionBound>& bounds);

// The versions that lie within every bound.
std::vector<std::string> VersionsWithin(const std::vector<std::string>& versions,
                                        const std::vector<VersionBound>& bounds);

}  // namespace store
