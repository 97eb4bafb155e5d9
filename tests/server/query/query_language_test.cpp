/*
 * Feeds search strings to query::ApplyQuery and checks either the store::IssueFilter it fills or
 * the message it refuses with. Applied and Refusal wrap the two outcomes, and the tables of cases
 * run through them against a fixed present, so relative times have exact results. The last test
 * goes one level up, through query::ParseIssueFilter, where the query is one parameter among
 * others and its free text affects the sort order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QueryLanguage.h"
#include "QueryParameters.h"

namespace {

constexpr int64_t kNow = 1798070400000;  // 2026-12-24T00:00:00Z
constexpr int64_t kHour = 3600 * 1000LL;
constexpr int64_t kDay = 24 * kHour;

// Parses text that must be accepted. It uses EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value; after a failure the caller still gets the filter as it was
// left.
store::IssueFilter Applied(const std::string& text)
{
    store::IssueFilter filter;
    std::string error;
    EXPECT_TRUE(query::ApplyQuery(text, kNow, filter, error)) << text << ": " << error;
    return filter;
}

// The counterpart of Applied: the text must be refused, and the message is returned for the caller
// to examine. The filter is dropped, so nothing is checked about its content after a refusal.
std::string Refusal(const std::string& text)
{
    store::IssueFilter filter;
    std::string error;
    EXPECT_FALSE(query::ApplyQuery(text, kNow, filter, error)) << text;
    return error;
}

TEST(QueryLanguage, TermsSetTheirConditions)
{
    using Check = std::function<void(const store::IssueFilter&)>;
    // Each row pairs a query with a function that looks only at the fields the query should set,
    // so a row need not spell out a whole filter.
    const struct {
        const char* text;
        Check check;
    } cases[] = {
        {"kind:crash,core-dump",
         [](const auto& f) {
             EXPECT_EQ(f.kinds, (std::vector<std::string>{"crash", "core-dump"}));
         }},
        {"kind:crash kind:crash,error",
         [](const auto& f) {
             // Repeated kind: terms are merged into one list without duplicates, in order of first
             // appearance.
             EXPECT_EQ(f.kinds, (std::vector<std::string>{"crash", "error"}));
         }},
        {"app:scan*", [](const auto& f) { EXPECT_EQ(f.appPattern, "scan*"); }},
        {"app:\"my agent\"", [](const auto& f) { EXPECT_EQ(f.appPattern, "my agent"); }},
        {"version:>=5.2",
         [](const auto& f) {
             // ASSERT leaves the lambda when the size is wrong, so the index below is not reached
             // on an empty vector.
             ASSERT_EQ(f.versionBounds.size(), 1u);
             EXPECT_EQ(f.versionBounds[0].op, ">=");
             EXPECT_EQ(f.versionBounds[0].version, "5.2");
         }},
        {"version:5.2.1-rc1",
         [](const auto& f) {
             ASSERT_EQ(f.versionBounds.size(), 1u);
             // A version without an operator means equality.
             EXPECT_EQ(f.versionBounds[0].op, "=");
             EXPECT_EQ(f.versionBounds[0].version, "5.2.1-rc1");
         }},
        {"version:>5 version:<6", [](const auto& f) { EXPECT_EQ(f.versionBounds.size(), 2u); }},
        {"host:6f1c2a9e-0d3b-4c57-9a18-3e5d00000001",
         [](const auto& f) { EXPECT_EQ(f.host, "6f1c2a9e-0d3b-4c57-9a18-3e5d00000001"); }},
        {"host:192.0.2.10", [](const auto& f) { EXPECT_EQ(f.host, "192.0.2.10"); }},
        {"is:unresolved is:regressed is:ignored",
         [](const auto& f) {
             EXPECT_EQ(f.states, (std::vector<std::string>{"unresolved", "regressed", "ignored"}));
         }},
        // Within 7 days: first seen after the moment 7 days back.
        {"first-seen:<7d",
         [](const auto& f) {
             // A shorter age means a later moment, so < with a duration sets the lower bound:
             // 1798070400000 - 604800000 = 1797465600000. The other side stays 0, which stands for
             // no bound.
             EXPECT_EQ(f.firstSeenFromMs, kNow - 7 * kDay);
             EXPECT_EQ(f.firstSeenBeforeMs, 0);
         }},
        // Longer ago than 24 hours: last seen before the moment a day back.
        {"last-seen:>24h",
         [](const auto& f) {
             // The mirror case: > with a duration sets the upper bound, 1798070400000 - 86400000 =
             // 1797984000000.
             EXPECT_EQ(f.lastSeenBeforeMs, kNow - kDay);
             EXPECT_EQ(f.lastSeenFromMs, 0);
         }},
        // A date: > after it, < before it.
        {"first-seen:>2026-12-22 last-seen:<2026-12-23T06:00Z",
         [](const auto& f) {
             // With a date the operators turn round compared with durations: > now sets the lower
             // bound and < the upper. 06:00 on the 23rd is a day before kNow plus 6 hours.
             EXPECT_EQ(f.firstSeenFromMs, kNow - 2 * kDay);
             EXPECT_EQ(f.lastSeenBeforeMs, kNow - kDay + 6 * kHour);
         }},
        // Two bounds on one side: the narrower.
        {"last-seen:<7d last-seen:<2d",
         [](const auto& f) { EXPECT_EQ(f.lastSeenFromMs, kNow - 2 * kDay); }},
        {"has:dump", [](const auto& f) { EXPECT_TRUE(f.hasDump); }},
        {"segfault \"rule engine\" Scanner::Run",
         [](const auto& f) {
             // A quoted phrase is one word without its quotes, and the colons in Scanner::Run do
             // not make it a key, since its first part has a capital.
             EXPECT_EQ(f.words,
                       (std::vector<std::string>{"segfault", "rule engine", "Scanner::Run"}));
         }},
        // A key must be lowercase letters: the rest is free text.
        {"Kind:crash 12:30",
         [](const auto& f) {
             EXPECT_EQ(f.words, (std::vector<std::string>{"Kind:crash", "12:30"}));
             EXPECT_TRUE(f.kinds.empty());
         }},
        {"  \t ", [](const auto& f) { EXPECT_TRUE(f.words.empty()); }},
        {"\"\"", [](const auto& f) { EXPECT_TRUE(f.words.empty()); }},
        {"kind:crash app:scan* version:>=5.2 host:192.0.2.10 is:unresolved first-seen:<7d "
         "last-seen:>24h has:dump \"free text\"",
         [](const auto& f) {
             // All the terms in one query, to show that they do not disturb each other. The two
             // times are only checked as set, since their exact values are covered above.
             EXPECT_EQ(f.kinds, std::vector<std::string>{"crash"});
             EXPECT_EQ(f.appPattern, "scan*");
             EXPECT_EQ(f.versionBounds.size(), 1u);
             EXPECT_EQ(f.host, "192.0.2.10");
             EXPECT_EQ(f.states, std::vector<std::string>{"unresolved"});
             EXPECT_NE(f.firstSeenFromMs, 0);
             EXPECT_NE(f.lastSeenBeforeMs, 0);
             EXPECT_TRUE(f.hasDump);
             EXPECT_EQ(f.words, std::vector<std::string>{"free text"});
         }},
    };
    for (const auto& c : cases) {
        // The expectations inside the lambdas do not name the query, so the trace adds it to their
        // failures.
        SCOPED_TRACE(c.text);
        c.check(Applied(c.text));
    }
}

TEST(QueryLanguage, ABadQuerySaysWhereAndWhatWasExpected)
{
    // Positions count from 1. In "kind:crsh" the value starts at 6; in "kind:crash,,error" the
    // empty item is at the second comma, 12. Where something is missing at the end, the position
    // is one past the last character: "version:>=" has 10 characters and reports 11. An unknown
    // key, a repeated term or an unclosed quote is reported where it begins.
    const struct {
        const char* text;
        const char* starts;  // the position
        const char* says;    // what was expected
    } cases[] = {
        {"kind:crsh", "at 6: ", "expected a kind (error, last-log, crash"},
        {"kind:crash,,error", "at 12: ", "expected a kind"},
        {"kind:crash,", "at 12: ", "expected a kind"},
        {"app:scan kind:", "at 15: ", "expected a value after \"kind:\""},
        {"  versoin:5", "at 3: ", "unknown key \"versoin\"; expected one of kind, app, version"},
        {"version:>=", "at 11: ", "expected a version"},
        {"version:5.2;drop", "at 9: ", "expected a version"},
        {"first-seen:7d", "at 12: ", "expected < or > before the time"},
        {"last-seen:<7y", "at 12: ", "expected a duration (90s, 30m, 12h, 7d, 2w) or a UTC time"},
        {"has:core", "at 5: ", "expected \"dump\""},
        {"is:Open", "at 4: ", "expected a state"},
        {"a \"unclosed phrase", "at 3: ", "expected a closing \""},
        {"app:\"x", "at 5: ", "expected a closing \""},
        {"host:a host:b", "at 8: ", "a second host: term"},
        {"app:a app:b", "at 7: ", "a second app: term"},
        {"a\x01", "at 2: ", "a control character"},
    };
    for (const auto& c : cases) {
        const std::string error = Refusal(c.text);
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.text << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
}

TEST(QueryLanguage, LongQueriesAreBounded)
{
    // One byte over the limit.
    EXPECT_NE(Refusal(std::string(1025, 'a')).find("longer than 1024 bytes"), std::string::npos);
    std::string many;
    // The 33 words with their spaces come to 122 bytes, well inside the length limit, so it is the
    // number of terms that is refused.
    for (int i = 0; i < 33; ++i) {
        many += "w" + std::to_string(i) + " ";
    }
    EXPECT_NE(Refusal(many).find("more than 32 terms"), std::string::npos);
    // One term of 304 bytes, within both limits above, so only the limit on a single value can
    // refuse it. Position 5 is where the value starts, after "app:".
    EXPECT_NE(Refusal("app:" + std::string(300, 'a')).find("at 5: a value longer than"),
              std::string::npos);
}

TEST(QueryLanguage, AsAParameterOfTheIssueList)
{
    // Free text ranks by relevance unless a sort is asked for, before or after.
    for (const query::Parameters& parameters :
         {query::Parameters{{"query", "kind:crash segfault"}},
          query::Parameters{{"query", "segfault"}, {"order", "desc"}}}) {
        store::IssueFilter filter;
        std::string error;
        ASSERT_TRUE(query::ParseIssueFilter(parameters, kNow, filter, error)) << error;
        // The second case gives order without sort: a direction alone does not count as asking for
        // a sort.
        EXPECT_EQ(filter.sort, "relevance");
    }
    for (const query::Parameters& parameters :
         {query::Parameters{{"sort", "count"}, {"query", "segfault"}},
          query::Parameters{{"query", "segfault"}, {"sort", "count"}}}) {
        store::IssueFilter filter;
        std::string error;
        ASSERT_TRUE(query::ParseIssueFilter(parameters, kNow, filter, error)) << error;
        EXPECT_EQ(filter.sort, "count");
    }
    store::IssueFilter filter;
    std::string error;
    // A kind: term is a condition, not free text, so there is nothing to rank by relevance.
    EXPECT_FALSE(query::ParseIssueFilter({{"query", "kind:crash"}, {"sort", "relevance"}}, kNow,
                                         filter, error));
    EXPECT_NE(error.find("needs free text"), std::string::npos) << error;
    EXPECT_FALSE(query::ParseIssueFilter({{"query", "kind:nope"}}, kNow, filter, error));
    // The parameter's name is put before the message, and the position still counts within the
    // query's own text.
    EXPECT_EQ(error.rfind("query: at 6: ", 0), 0u) << error;
}

}  // namespace
