#pragma once

// Which client versions a filter's bounds take, in the order of versions
// (model::CompareVersions).

#include <string_view>
#include <vector>

#include "Store.h"

namespace store {

// Whether version lies within every bound.
bool VersionWithin(std::string_view version, const std::vector<VersionBound>& bounds);

// The versions that lie within every bound.
std::vector<std::string> VersionsWithin(const std::vector<std::string>& versions,
                                        const std::vector<VersionBound>& bounds);

}  // namespace store
