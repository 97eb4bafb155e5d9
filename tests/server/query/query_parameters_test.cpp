/*
 * Checks how request parameters become typed filters: moments in time, the filters for issues and
 * events, and object ids with a letter prefix. Accepted input is compared field by field with the
 * filter it fills, and refused input with the error text a user would read. A fixed present is
 * passed to the parsers, so durations such as "7d" give exact milliseconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "QueryParameters.h"

namespace {

using query::Parameters;

// Midnight exactly, so a bare date lies a whole number of days away from it.
constexpr int64_t kNow = 1798070400000;  // 2026-12-24T00:00:00Z
constexpr int64_t kDay = 24 * 3600 * 1000LL;

TEST(QueryParameters, MomentsAsDurationsDatesAndTimes)
{
    // A duration counts back from now, while a date is absolute and starts at 00:00 UTC. The T may
    // be a space, and seconds, fraction and Z may be left out. In the last row 05.250 seconds adds
    // 5250 ms to 10:00.
    const struct {
        const char* text;
        int64_t ms;
    } cases[] = {
        {"7d", kNow - 7 * kDay},
        {"12h", kNow - 12 * 3600 * 1000LL},
        {"30m", kNow - 30 * 60 * 1000LL},
        {"90s", kNow - 90 * 1000LL},
        {"2w", kNow - 14 * kDay},
        {"2026-12-22", kNow - 2 * kDay},
        {"2026-12-22T10:00:00Z", kNow - 2 * kDay + 10 * 3600 * 1000LL},
        {"2026-12-22 10:00", kNow - 2 * kDay + 10 * 3600 * 1000LL},
        {"2026-12-22T10:00:05.250Z", kNow - 2 * kDay + 10 * 3600 * 1000LL + 5250},
    };
    for (const auto& c : cases) {
        int64_t ms = 0;
        std::string error;
        EXPECT_TRUE(query::ParseMoment(c.text, kNow, ms, error)) << c.text << ": " << error;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    // Besides malformed text, this covers days that do not exist, such as 30 February, and a count
    // that overflows: 99999999999999 days is about 8.6e21 ms, beyond int64_t. The last entry
    // starts with a full-width digit, which must not pass for an ASCII one.
    for (const char* bad : {"", "7", "d", "7y", "-7d", "2026-02-30", "2026-13-01",
                            "2026-12-22T25:00", "2026-12-22X", "99999999999999d", "１d"}) {
        int64_t ms = 0;
        std::string error;
        EXPECT_FALSE(query::ParseMoment(bad, kNow, ms, error)) << bad;
        EXPECT_NE(error.find("is neither a duration"), std::string::npos) << bad;
    }
}

TEST(QueryParameters, IssueFilterFromEveryParameter)
{
    store::IssueFilter filter;
    std::string error;
    // The limit of 1000 is the highest accepted; the refusals below try 1001.
    const Parameters parameters = {{"since", "7d"},   {"until", "1d"},      {"kind", "crash"},
                                   {"app", "agent"},  {"host", "10.0.0.1"}, {"text", "disk"},
                                   {"status", "all"}, {"sort", "count"},    {"order", "asc"},
                                   {"limit", "1000"}, {"offset", "20"}};
    ASSERT_TRUE(query::ParseIssueFilter(parameters, kNow, filter, error)) << error;
    EXPECT_EQ(filter.sinceMs, kNow - 7 * kDay);
    EXPECT_EQ(filter.untilMs, kNow - kDay);
    EXPECT_EQ(filter.kind, "crash");
    EXPECT_EQ(filter.app, "agent");
    EXPECT_EQ(filter.host, "10.0.0.1");
    EXPECT_EQ(filter.text, "disk");
    // "all" becomes an empty status, which sets no condition.
    EXPECT_EQ(filter.status, "");
    EXPECT_EQ(filter.sort, "count");
    EXPECT_FALSE(filter.descending);
    EXPECT_EQ(filter.limit, 1000);
    EXPECT_EQ(filter.offset, 20);

    // A new filter, since the one above already holds values that would hide the defaults.
    store::IssueFilter defaults;
    ASSERT_TRUE(query::ParseIssueFilter({}, kNow, defaults, error));
    // 0 stands for no lower bound.
    EXPECT_EQ(defaults.sinceMs, 0);
    EXPECT_EQ(defaults.sort, "last_seen");
    EXPECT_TRUE(defaults.descending);
    EXPECT_EQ(defaults.limit, 50);
}

TEST(QueryParameters, RefusalsSayWhich)
{
    // The numbers sit just outside their ranges: 0 and 1001 for 1 to 1000, -1 for an offset from
    // 0, 256 bytes for at most 255. With since 1d and until 2d the range would end a day before it
    // starts. In the last row the control byte appears in the message as the four characters \x1b,
    // so the error text stays printable.
    const struct {
        Parameters parameters;
        const char* error;
    } cases[] = {
        {{{"kind", "file"}},
         "kind \"file\" is not one of error, last-log, crash, kill-self, core-dump, memory-map"},
        {{{"limit", "0"}}, "limit \"0\" is not a number from 1 to 1000"},
        {{{"limit", "1001"}}, "limit \"1001\" is not a number from 1 to 1000"},
        {{{"offset", "-1"}}, "offset \"-1\" is not a number from 0 to 1000000"},
        {{{"sort", "title"}},
         "sort \"title\" is not last_seen, first_seen, count, hosts or relevance"},
        {{{"order", "up"}}, "order \"up\" is not asc or desc"},
        {{{"status", "closed"}},
         "status \"closed\" is not open, resolved, ignored, snoozed or all"},
        {{{"since", "1d"}, {"until", "2d"}}, "until is not after since"},
        {{{"app", std::string(256, 'a')}}, "app is longer than 255 bytes"},
        {{{"colour", "red"}}, "unknown filter \"colour\""},
        {{{"kind", "\x1b[2J"}},
         "kind \"\\x1b[2J\" is not one of error, last-log, crash, kill-self, core-dump, "
         "memory-map"},
    };
    for (const auto& c : cases) {
        store::IssueFilter filter;
        std::string error;
        EXPECT_FALSE(query::ParseIssueFilter(c.parameters, kNow, filter, error)) << c.error;
        // The whole message is compared, so a change of wording in the parser has to be made here
        // too.
        EXPECT_EQ(error, c.error);
    }
}

TEST(QueryParameters, EventFilterAndIds)
{
    store::EventFilter filter;
    std::string error;
    ASSERT_TRUE(query::ParseEventFilter(
        {{"issue", "i45"}, {"before", "e900"}, {"limit", "5"}, {"kind", "core-dump"}}, kNow, filter,
        error))
        << error;
    // The letter is stripped and the rest read as a number: i45 gives 45.
    EXPECT_EQ(filter.issueId, 45);
    EXPECT_EQ(filter.beforeId, 900);
    EXPECT_EQ(filter.limit, 5);
    EXPECT_EQ(filter.kind, "core-dump");
    // An event's letter is refused where an issue is expected, although the number itself is
    // valid.
    EXPECT_FALSE(query::ParseEventFilter({{"issue", "e45"}}, kNow, filter, error));
    EXPECT_EQ(error, "\"e45\" is not an issue id (45 or i45)");

    // Here the letter is required, because it alone decides the type; a bare 123 is refused. Ids
    // start at 1, so e0 is refused too. In the refused rows type and id are only fillers that the
    // loop does not read.
    const struct {
        const char* text;
        bool ok;
        query::ObjectType type;
        int64_t id;
    } ids[] = {
        {"e123", true, query::ObjectType::kEvent, 123},
        {"i45", true, query::ObjectType::kIssue, 45},
        {"123", false, query::ObjectType::kEvent, 0},
        {"e0", false, query::ObjectType::kEvent, 0},
        {"x12", false, query::ObjectType::kEvent, 0},
        {"e", false, query::ObjectType::kEvent, 0},
        {"e12a", false, query::ObjectType::kEvent, 0},
    };
    for (const auto& c : ids) {
        // Starts as an event, so the i45 row passes only if the parser really writes the type.
        query::ObjectType type = query::ObjectType::kEvent;
        int64_t id = 0;
        EXPECT_EQ(query::ParseObjectId(c.text, type, id, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.text;
            EXPECT_EQ(id, c.id) << c.text;
        } else {
            EXPECT_NE(error.find("is not an event (e123) or an issue (i45)"), std::string::npos);
        }
    }
}

}  // namespace
