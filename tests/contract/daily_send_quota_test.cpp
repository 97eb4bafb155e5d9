/*
 * Checks CReportError::IsTodaySend, which grants 24 sends a day and keeps the count in a file
 * named after the date, in the directory sdate under the application path. Tests plant a counter
 * file or set the fake's date, make calls, and compare the answer with the file's text and the
 * directory's entries. The count lives on disk, so it carries over from call to call within a
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "ReportError.h"
#include "TempDir.h"
#include "zubUtil/StringUtil.h"

namespace {

// The fake's default date, 22 December 2026.
constexpr const char* kToday = "20261222";

class DailySendQuotaTest : public ContractTest {
protected:
    std::string CounterDir() const { return appDir() + "/sdate"; }
    std::string Counter(const std::string& name = kToday) const
    {
        return CounterDir() + "/" + name;
    }
    // Writes relative to dir(), while Counter builds its path from appDir(). Both have to lead to
    // the same file, or the planted counts would not be the ones read.
    void Store(const std::string& content, const std::string& name = kToday) const
    {
        dir().write("sdate/" + name, content);
    }
    std::string Stored(const std::string& name = kToday) const
    {
        return TempDir::read(Counter(name));
    }
    // Sorted because a directory is listed in no fixed order. The iterator throws when the
    // directory does not exist, so call this only once a grant or Store has made it.
    std::vector<std::string> CounterDirEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(CounterDir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void SetDate(int32_t year, int32_t month, int32_t day)
    {
        Fake().year = year;
        Fake().month = month;
        Fake().dayOfMonth = day;
    }
};

TEST_F(DailySendQuotaTest, NoCounterDirectoryIsCreatedAndTheDayStartsAtOne)
{
    ASSERT_FALSE(TempDir::exists(CounterDir()));
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_TRUE(std::filesystem::is_directory(CounterDir()));
    EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{kToday});
    EXPECT_EQ(Stored(), "1");
    // With a single reading of the date, one call cannot see two different days around midnight.
    EXPECT_EQ(Fake().CountOf("GetCurrentDataTime"), 1u) << "one date per call";
}

// A counter file's text before one call, whether that call is granted, and the text afterwards.
struct StoredCountCase {
    const char* label;
    std::string stored;
    bool granted;
    std::string after;
};

// Text that is no decimal number counts as whatever the conversion makes of it.
StoredCountCase ByConversion(const char* label, const std::string& stored)
{
    // The expectation comes from the same conversion, so these cases pin down the counting and not
    // the parsing. If "7x" converts to 7, the call is granted and the file must read "8".
    const int32_t count = zub::CStringUtil::StringToInt(stored, nullptr, 10);
    if (count <= 23) {
        return {label, stored, true, std::to_string(count + 1)};
    }
    // A refusal leaves the text as it was; it is not rewritten as a clean number.
    return {label, stored, false, stored};
}

TEST_F(DailySendQuotaTest, StoredCountDecidesAndMovesByOne)
{
    // The border lies between 23, which grants and becomes 24, and 24, which refuses. An empty
    // file is not taken as 0: it grants and nothing is written to it.
    const std::vector<StoredCountCase> cases = {
        {"23 is the last grant", "23", true, "24"},
        {"24 refuses", "24", false, "24"},
        {"30 refuses", "30", false, "30"},
        {"0 grants", "0", true, "1"},
        {"a negative count grants and moves up", "-5", true, "-4"},
        {"the largest int refuses", "2147483647", false, "2147483647"},
        {"an empty file grants and stays empty", "", true, ""},
        ByConversion("letters", "abc"),
        ByConversion("digits then letters", "7x"),
        ByConversion("a count past 32 bits", "99999999999"),
        ByConversion("a count with a line break", "12\n"),
    };
    for (const StoredCountCase& c : cases) {
        SCOPED_TRACE(c.label);
        Store(c.stored);
        EXPECT_EQ(CReportError::IsTodaySend(), c.granted);
        EXPECT_EQ(Stored(), c.after);
        EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{kToday});
    }
}

// Thirty calls go beyond the daily 24, which shows that an empty file sets no limit.
TEST_F(DailySendQuotaTest, EmptyCounterGrantsEveryCall)
{
    Store("");
    for (int call = 0; call < 30; ++call) {
        EXPECT_TRUE(CReportError::IsTodaySend()) << "call " << call;
    }
    EXPECT_EQ(Stored(), "");
}

// The file holds the number of grants so far, and refused calls after the 24th do not move it.
TEST_F(DailySendQuotaTest, TwentyFourGrantsADay)
{
    for (int grant = 1; grant <= 24; ++grant) {
        ASSERT_TRUE(CReportError::IsTodaySend()) << "grant " << grant;
        EXPECT_EQ(Stored(), std::to_string(grant));
    }
    EXPECT_FALSE(CReportError::IsTodaySend());
    EXPECT_FALSE(CReportError::IsTodaySend());
    EXPECT_EQ(Stored(), "24");
}

// Everything in the directory goes, not just older counters: notes.txt is removed as well. The
// spent 24 of the day before has no effect on the new day.
TEST_F(DailySendQuotaTest, FirstGrantOfANewDayClearsTheDirectory)
{
    Store("24", "20261221");
    Store("3", "2026121");
    Store("left behind", "notes.txt");
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{kToday});
    EXPECT_EQ(Stored(), "1");
}

// Any change of date counts as a new day, backwards too. The three grants of the 22nd are lost
// when the 21st clears the directory, so coming back to the 22nd starts at 1 and not at 4.
TEST_F(DailySendQuotaTest, ClockSetBackStartsTheEarlierDayAgain)
{
    for (int grant = 0; grant < 3; ++grant) {
        EXPECT_TRUE(CReportError::IsTodaySend());
    }
    SetDate(2026, 12, 21);
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{"20261221"});
    EXPECT_EQ(Stored("20261221"), "1");

    SetDate(2026, 12, 22);
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{kToday});
    EXPECT_EQ(Stored(), "1");
}

// The name is year, month and day written one after the other without padding: 2026, 3, 5 gives
// "202635". Each date here has a new name, so each call also clears away the one before.
TEST_F(DailySendQuotaTest, CounterNamesCarryNoLeadingZeros)
{
    struct DateCase {
        int32_t year, month, day;
        const char* name;
    };
    const DateCase dates[] = {
        {2026, 3, 5, "202635"},
        {2026, 1, 1, "202611"},
        {2026, 10, 30, "20261030"},
        {999, 9, 9, "99999"},
    };
    for (const DateCase& date : dates) {
        SCOPED_TRACE(date.name);
        SetDate(date.year, date.month, date.day);
        EXPECT_TRUE(CReportError::IsTodaySend());
        EXPECT_EQ(CounterDirEntries(), std::vector<std::string>{date.name});
        EXPECT_EQ(Stored(date.name), "1");
    }
}

TEST_F(DailySendQuotaTest, DaysWhoseNamesCoincideShareACount)
{
    // 11 January and 1 November both give "2026111".
    SetDate(2026, 1, 11);
    // Seven grants on the first date make the one on the second date the eighth, because the file
    // is found under the same name and kept.
    for (int grant = 0; grant < 7; ++grant) {
        EXPECT_TRUE(CReportError::IsTodaySend());
    }
    SetDate(2026, 11, 1);
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_EQ(Stored("2026111"), "8");
}

TEST_F(DailySendQuotaTest, CounterDirectoryThatCannotBeMadeGrantsEveryCall)
{
    // A regular file where the directory belongs: neither it nor the counter
    // file can be made, whoever runs the test.
    dir().write("sdate", "not a directory");
    // More calls than a day's 24: with nowhere to keep a count, sending is allowed and not
    // blocked.
    for (int call = 0; call < 30; ++call) {
        EXPECT_TRUE(CReportError::IsTodaySend()) << "call " << call;
    }
    EXPECT_FALSE(std::filesystem::is_directory(CounterDir()));
    EXPECT_EQ(TempDir::read(CounterDir()), "not a directory");
}

TEST_F(DailySendQuotaTest, CounterLivesUnderTheApplicationPath)
{
    const TempDir other;
    // The "." and "bin/.." parts cancel out, so the counter is expected directly under the other
    // directory, and the fixture's own application directory stays without one.
    Fake().currentAppPath = other.path() + "/./bin/..";
    EXPECT_TRUE(CReportError::IsTodaySend());
    EXPECT_EQ(TempDir::read(other.file("sdate/") + kToday), "1");
    EXPECT_FALSE(TempDir::exists(CounterDir()));
}

}  // namespace
