/*
 * Filters client versions by a list of bounds, each an operator and a version, that must all hold.
 */
#include "VersionBounds.h"

#include "VersionOrder.h"

namespace store {

// An empty list takes every version, and an operator other than the five takes none. For example,
// >= 5.2 with < 5.10 takes 5.9 but not 5.2-rc1, which sorts before 5.2.
bool VersionWithin(std::string_view version, const std::vector<VersionBound>& bounds)
{
    for (const VersionBound& bound : bounds) {
        const int order = model::CompareVersions(version, bound.version);
        const bool holds = bound.op == "="    ? order == 0
                           : bound.op == "<"  ? order < 0
                           : bound.op == "<=" ? order <= 0
                           : bound.op == ">"  ? order > 0
                           : bound.op == ">=" ? order >= 0
                                              : false;
        if (!holds) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> VersionsWithin(const std::vector<std::string>& versions,
                                        const std::vector<VersionBound>& bounds)
{
    std::vector<std::string> within;
    for (const std::string& version : versions) {
        if (VersionWithin(version, bounds)) {
            within.push_back(version);
        }
    }
    return within;
}

}  // namespace store
