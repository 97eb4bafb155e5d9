#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VersionOrder.h"

namespace {

struct Ordered {
    const char* lower;
    const char* higher;
};

// Each pair in order, checked both ways round.
const Ordered kOrdered[] = {
    {"5.9", "5.10"},
    {"5.2", "5.2.1"},
    {"5.2rc1", "5.2"},
    {"5.2-beta", "5.2"},
    {"5.2rc1", "5.2.1"},
    {"5.2rc1", "5.2rc2"},
    {"5.2alpha", "5.2beta"},
    {"", "0"},
    {"", "garbage"},
    {"1.99999999999999999999999", "2"},
    {"1.99999999999999999999998", "1.99999999999999999999999"},
    {"2.0", "10.0"},
    {"v1", "v2"},
    {"5.2", "5.2.0.0.1"},
    // Equal by value, ordered by bytes so that only equal strings tie.
    {"05.2", "5.2"},
    {"5-2", "5.2"},
};

TEST(VersionOrder, OrdersPairsBothWays)
{
    for (const Ordered& pair : kOrdered) {
        EXPECT_LT(model::CompareVersions(pair.lower, pair.higher), 0)
            << pair.lower << " < " << pair.higher;
        EXPECT_GT(model::CompareVersions(pair.higher, pair.lower), 0)
            << pair.higher << " > " << pair.lower;
    }
}

TEST(VersionOrder, OnlyEqualStringsTie)
{
    for (const char* version : {"", "5.10", "1.2.3-rc1+build7", "%%%", "\xff\xfe"}) {
        EXPECT_EQ(model::CompareVersions(version, version), 0) << version;
    }
    EXPECT_NE(model::CompareVersions("...", "---"), 0);
}

TEST(VersionOrder, SortsHostileStringsIntoATotalOrder)
{
    const std::string longNumber(100000, '9');
    std::vector<std::string> versions = {"5.10", longNumber,   "5.9", "",    "5.9rc1",
                                         "...",  "5.10.0-dev", "5.9", "zzz", "1"};
    model::SortVersions(versions);
    // "..." has no runs: as a version that ended, after the word and before the number.
    const std::vector<std::string> expected = {"",    "zzz", "...",  "1",          "5.9rc1",
                                               "5.9", "5.9", "5.10", "5.10.0-dev", longNumber};
    EXPECT_EQ(versions, expected);
}

}  // namespace
