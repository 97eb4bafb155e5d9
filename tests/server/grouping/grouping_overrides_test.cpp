#include <gtest/gtest.h>

#include <string>

#include "GroupingOverrides.h"

namespace {

model::Event EventOf(int64_t id, const std::string& fingerprint)
{
    model::Event event;
    event.id = id;
    event.fingerprint = fingerprint;
    return event;
}

TEST(GroupingOverrides, SplitsThenMergesAndEndsOnALoop)
{
    const grouping::GroupingOverrides overrides(
        {{"a", "b"}, {"b", "c"}, {"split-7", "a"}, {"x", "y"}, {"y", "x"}, {"self", "self"}},
        {{7, "split-7"}, {8, "own-8"}});
    struct Case {
        int64_t id;
        const char* fingerprint;
        const char* expected;
    };
    const Case cases[] = {
        {1, "plain", "plain"},  // nothing to do
        {1, "a", "c"},          // merges followed
        {7, "anything", "c"},   // its split, then the split issue's merges
        {8, "a", "own-8"},      // a split is its own, whatever the rules said
        {1, "self", "self"},
    };
    for (const Case& c : cases) {
        model::Event event = EventOf(c.id, c.fingerprint);
        overrides.Apply(event);
        EXPECT_EQ(event.fingerprint, c.expected) << c.id << " " << c.fingerprint;
    }
    // A loop (never kept by the store) ends after a bounded number of steps
    // on one of its fingerprints.
    model::Event looped = EventOf(1, "x");
    overrides.Apply(looped);
    EXPECT_TRUE(looped.fingerprint == "x" || looped.fingerprint == "y") << looped.fingerprint;
}

}  // namespace
