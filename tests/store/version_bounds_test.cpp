#include <gtest/gtest.h>

#include "VersionBounds.h"
#include "VersionOrder.h"

namespace {

TEST(VersionOrder, ComparesAsPeopleReadVersions)
{
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"5.2", "5.2", 0},
        {"5.2", "5.2.0", -1},  // a version that goes on with a number is later
        {"5.2.0.0", "5.2", 1},
        {"5.10", "5.9", 1},  // numbers, not text
        {"5.2", "5.10", -1},
        {"05.2", "5.2", -1},  // equal as versions: their bytes decide
        {"5.2.1", "5.2", 1},
        {"5.2-rc1", "5.2", -1},  // a pre-release before its release
        {"5.2-rc1", "5.2-rc2", -1},
        {"5.2-rc10", "5.2-rc9", 1},
        {"5.2.1", "5.2-rc1", 1},  // a number after letters
        {"5.2-beta", "5.2-alpha", 1},
        {"123456789012345678901234567890", "99", 1},  // longer than any integer
        {"", "0", -1},                                // none sent comes first
        {"", "1", -1},
        {"1_2", "1.2", 1},  // separators only divide; then the bytes decide
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model::CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(model::CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(VersionOrder, BoundsAllHold)
{
    const std::vector<std::string> versions = {"4.9", "5.2-rc1", "5.2", "5.2.3", "5.10", "6.0"};
    const struct {
        std::vector<store::VersionBound> bounds;
        std::vector<std::string> within;
    } cases[] = {
        {{{">=", "5.2"}}, {"5.2", "5.2.3", "5.10", "6.0"}},
        {{{">", "5.2"}}, {"5.2.3", "5.10", "6.0"}},
        {{{"<", "5.2"}}, {"4.9", "5.2-rc1"}},
        {{{"<=", "5.2.0"}}, {"4.9", "5.2-rc1", "5.2"}},
        {{{"=", "5.2"}}, {"5.2"}},
        {{{">=", "5.2"}, {"<", "6"}}, {"5.2", "5.2.3", "5.10"}},
        {{{">", "6"}, {"<", "5"}}, {}},
        {{{"~", "5"}}, {}},  // an unknown comparison holds for none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store::VersionsWithin(versions, c.bounds), c.within);
    }
}

}  // namespace
