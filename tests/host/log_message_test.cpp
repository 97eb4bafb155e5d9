/*
 * Writes through the shared logger and reads the day's file back, checking the line format, whole
 * lines from concurrent threads, the choice of file by local weekday and the fresh start of a file
 * from an earlier date. The fixture points the logger at a temporary directory through an
 * environment variable and remembers the date. Lines logged across midnight could land in two
 * files, so tests that read the log back compare the date again right after logging and skip
 * themselves when it moved. Cases where no log can be written run in child processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "zubUtil/LogMessage.h"

using zub::CLogMessage;

namespace {

struct LocalDate {
    int year;
    int month;
    int day;
    // Counted from Sunday as 0, as in struct tm; it becomes the suffix of the log file's name.
    int weekday;

    // The weekday is left out because it follows from the date.
    bool operator==(const LocalDate& other) const
    {
        return year == other.year && month == other.month && day == other.day;
    }
};

LocalDate Today()
{
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // struct tm counts years from 1900 and months from 0.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday};
}

struct ParsedLine {
    std::string date;
    std::string level;
    std::string source;
    int line = 0;
    std::string message;
};

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL source:line message"; false when the line
// does not have that shape.
bool Parse(const std::string& text, ParsedLine& out)
{
    // A pattern of 24 characters: each '0' stands for any digit, and everything else must match as
    // it is. Index 0 takes any digit, while index 4 has to be '-'.
    const std::string shape = "0000-00-00 00:00:00.000 ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '0' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    const size_t levelEnd = text.find(' ', shape.size());
    // The second search runs only when the first found a space. Without that check, npos + 1 would
    // wrap to 0 and the search would find the space after the date.
    const size_t sourceEnd =
        levelEnd == std::string::npos ? levelEnd : text.find(' ', levelEnd + 1);
    if (sourceEnd == std::string::npos) {
        return false;
    }
    const std::string where = text.substr(levelEnd + 1, sourceEnd - levelEnd - 1);
    // The last colon counts, so a source such as "a::b:7" splits into "a::b" and 7.
    const size_t colon = where.rfind(':');
    // Ensures that stoi below gets at least one character and nothing but digits.
    if (colon == std::string::npos || colon + 1 == where.size() ||
        where.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return false;
    }
    // The output is written only after all checks have passed, so a false result leaves it as it
    // was.
    out.date = text.substr(0, 10);
    out.level = text.substr(shape.size(), levelEnd - shape.size());
    out.source = where.substr(0, colon);
    out.line = std::stoi(where.substr(colon + 1));
    out.message = text.substr(sourceEnd + 1);
    return true;
}

// The newline that ends the text does not add an empty entry, so the size of the result is the
// number of lines.
std::vector<std::string> Lines(const std::string& content)
{
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string DateText(const LocalDate& date)
{
    char text[16];
    snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

class LogMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different zones, so the two are kept apart and
        // TearDown can restore either.
        m_hadTz = tz != nullptr;
        // Copied, because the pointer from getenv may become invalid when setenv changes the
        // variable.
        m_tz = m_hadTz ? tz : "";
        // Every test names a new directory although the logger is one shared object, so these
        // tests rely on the logger looking the variable up again.
        setenv("VEXIL_APP_DIR", m_app.path().c_str(), 1);
        m_today = Today();
    }

    void TearDown() override
    {
        unsetenv("VEXIL_APP_DIR");
        if (m_hadTz) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library take up the restored zone, which changing the variable alone need
        // not do.
        tzset();
    }

    void SetZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
        // Has to follow the change of zone. With the date of the old zone, DateChanged could
        // report a midnight that did not happen.
        m_today = Today();
    }

    // The date moved on while the test ran: what it saw spans two files.
    bool DateChanged() const { return !(Today() == m_today); }

    std::string TodaysLog() const
    {
        // From data.0 for Sunday to data.6 for Saturday.
        return m_app.file("data/data." + std::to_string(m_today.weekday));
    }

    TempDir m_app;
    LocalDate m_today{};
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(LogMessageTest, TextPassedAsValueIsLoggedLiterally)
{
    // Full of conversions, among them %n, which writes through a pointer. Passed as a value for
    // "%s", the text must come out character for character; formatting it a second time would
    // change it or crash.
    const std::string text = "%s %n %d %% 100% %x%p";
    CLogMessage::GetInstance()->log(zub::ZUB_LOG_WARNING, "ReportError", 42, "%s", text.c_str());
    // Checked after logging and before reading: if the date is still the same, the line went to
    // the file that is read next.
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    const std::vector<std::string> lines = Lines(TempDir::read(TodaysLog()));
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine parsed;
    ASSERT_TRUE(Parse(lines[0], parsed)) << lines[0];
    EXPECT_EQ(parsed.date, DateText(m_today));
    EXPECT_EQ(parsed.level, "WARNING");
    EXPECT_EQ(parsed.source, "ReportError");
    EXPECT_EQ(parsed.line, 42);
    EXPECT_EQ(parsed.message, text);
}

TEST_F(LogMessageTest, EveryLevelHasItsName)
{
    const std::pair<zub::ZubLogLevel, const char*> levels[] = {
        {zub::ZUB_LOG_DEBUG, "DEBUG"},
        {zub::ZUB_LOG_INFO, "INFO"},
        {zub::ZUB_LOG_WARNING, "WARNING"},
        {zub::ZUB_LOG_ERROR, "ERROR"},
    };
    for (const auto& level : levels) {
        // The level is also passed as an argument for %d, so each line carries its number in the
        // message next to its name.
        CLogMessage::GetInstance()->log(level.first, "src.cpp", 7, "level %d", level.first);
    }
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    const std::vector<std::string> lines = Lines(TempDir::read(TodaysLog()));
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        ParsedLine parsed;
        ASSERT_TRUE(Parse(lines[i], parsed)) << lines[i];
        EXPECT_EQ(parsed.level, levels[i].second);
        EXPECT_EQ(parsed.message, "level " + std::to_string(levels[i].first));
    }
}

TEST_F(LogMessageTest, MessagesOfAnyLengthAreWhole)
{
    // Around the formatter's first buffer, and far beyond.
    const size_t sizes[] = {0, 1, 510, 511, 512, 513, 4096, 1024 * 1024 + 7};
    for (size_t size : sizes) {
        // The size in front of the text tells the messages apart and keeps the one of size 0 from
        // being empty: it reads "0:". The temporary string lives until the call has returned, so
        // its pointer stays valid.
        CLogMessage::GetInstance()->log(zub::ZUB_LOG_INFO, "ReportError", 1, "%zu:%s", size,
                                        std::string(size, 'm').c_str());
    }
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    const std::vector<std::string> lines = Lines(TempDir::read(TodaysLog()));
    ASSERT_EQ(lines.size(), std::size(sizes));
    for (size_t i = 0; i < lines.size(); ++i) {
        ParsedLine parsed;
        ASSERT_TRUE(Parse(lines[i], parsed)) << i;
        EXPECT_EQ(parsed.message, std::to_string(sizes[i]) + ":" + std::string(sizes[i], 'm'));
    }
}

TEST_F(LogMessageTest, NewlinesInsideAMessageAreKept)
{
    CLogMessage::GetInstance()->log(zub::ZUB_LOG_ERROR, "ReportError", 3, "%s", "first\nsecond");
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    const std::string content = TempDir::read(TodaysLog());
    const std::string tail = " ERROR ReportError:3 first\nsecond\n";
    // Keeps the subtraction below from wrapping when the log is shorter than expected.
    ASSERT_GT(content.size(), tail.size());
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
    // The second line of the message has no time stamp of its own, so whoever reads a log line by
    // line must expect lines that do not parse.
    EXPECT_EQ(Lines(content).size(), 2u);
}

TEST_F(LogMessageTest, ConcurrentLinesNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 250;
    std::vector<CLogMessage*> instances(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &instances] {
            // Fetched within each thread, so that concurrent calls must all get the same object;
            // the slots are compared after the joins.
            instances[t] = CLogMessage::GetInstance();
            for (int n = 0; n < kLinesEach; ++n) {
                // Up to 9 KB, beyond what a pipe would write atomically.
                const size_t size = static_cast<size_t>((n * 37 + t * 1001) % 9000 + 1);
                // The message repeats n, which is also the line number, and fills the rest with
                // the thread's own letter, 'a' to 'h'. A piece of another thread's line would
                // break the run of letters.
                instances[t]->log(zub::ZUB_LOG_INFO, "ReportError", n, "t%d n%d %s", t, n,
                                  std::string(size, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    for (CLogMessage* instance : instances) {
        EXPECT_EQ(instance, CLogMessage::GetInstance());
    }
    const std::vector<std::string> lines = Lines(TempDir::read(TodaysLog()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
        ParsedLine parsed;
        ASSERT_TRUE(Parse(line, parsed)) << line.substr(0, 80);
        int t = -1;
        int n = -1;
        int payloadStart = 0;
        // %n stores how many characters were read so far and does not add to the result, which is
        // why 2 is expected. It marks where the letters begin.
        ASSERT_EQ(sscanf(parsed.message.c_str(), "t%d n%d %n", &t, &n, &payloadStart), 2);
        ASSERT_TRUE(t >= 0 && t < kThreads && n >= 0 && n < kLinesEach) << parsed.message;
        EXPECT_EQ(parsed.line, n);
        const size_t size = static_cast<size_t>((n * 37 + t * 1001) % 9000 + 1);
        EXPECT_EQ(parsed.message.substr(static_cast<size_t>(payloadStart)),
                  std::string(size, static_cast<char>('a' + t)));
        // All pairs are in range and none comes twice, and there are 8 * 250 = 2000 lines, so
        // every message arrived exactly once.
        EXPECT_TRUE(seen.insert({t, n}).second) << "t" << t << " n" << n << " twice";
    }
}

// Zones 26 hours apart never share a weekday: each line lands in the file of
// the weekday that the local time has.
TEST_F(LogMessageTest, FileNameFollowsTheLocalWeekday)
{
    std::vector<int> weekdays;
    // The sign in a POSIX zone is reversed: "AAA-14" is 14 hours ahead of UTC and "BBB+12" is 12
    // behind. At 11:00 UTC it is 01:00 of the next day in the first and 23:00 of the day before in
    // the second.
    for (const char* zone : {"AAA-14", "BBB+12"}) {
        SetZone(zone);
        CLogMessage::GetInstance()->log(zub::ZUB_LOG_WARNING, "ReportError", 5, "zone %s", zone);
        if (DateChanged()) {
            GTEST_SKIP() << "midnight passed during the test";
        }
        const std::vector<std::string> lines = Lines(TempDir::read(TodaysLog()));
        // One line per zone: the second must not be added to the file of the first.
        ASSERT_EQ(lines.size(), 1u) << zone;
        ParsedLine parsed;
        ASSERT_TRUE(Parse(lines[0], parsed));
        EXPECT_EQ(parsed.message, std::string("zone ") + zone);
        EXPECT_EQ(parsed.date, DateText(m_today));
        weekdays.push_back(m_today.weekday);
    }
    ASSERT_NE(weekdays[0], weekdays[1]);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_app.file("data"))) {
        files.insert(entry.path().filename().string());
    }
    // The exact set also rules out any other file left in the data directory.
    EXPECT_EQ(files, (std::set<std::string>{"data." + std::to_string(weekdays[0]),
                                            "data." + std::to_string(weekdays[1])}));
}

struct EarlierContent {
    const char* what;
    // Seconds relative to the start of today, local time; or to now.
    long offset;
    bool fromMidnight;
    // Whether the earlier line must be gone once a new one has been logged.
    bool startedAfresh;
};

// Found by the test framework, which then shows the label in place of the raw bytes of the
// structure.
void PrintTo(const EarlierContent& earlier, std::ostream* out)
{
    *out << earlier.what;
}

class LogMessageDateTest : public LogMessageTest,
                           public ::testing::WithParamInterface<EarlierContent> {};

TEST_P(LogMessageDateTest, FileOfAnEarlierDateIsStartedAfresh)
{
    const EarlierContent earlier = GetParam();
    // Weekdays return every seven days, so the file that today's lines go to may still hold those
    // of last week.
    const std::string path =
        m_app.write("data/data." + std::to_string(m_today.weekday), "line of the earlier day\n");
    time_t base = time(nullptr);
    if (earlier.fromMidnight) {
        struct tm local {};
        localtime_r(&base, &local);
        local.tm_hour = 0;
        local.tm_min = 0;
        local.tm_sec = 0;
        // Lets mktime work out whether summer time applied at midnight, which can differ from now
        // on the day the clocks change.
        local.tm_isdst = -1;
        base = mktime(&local);
    }
    const struct timespec times[2] = {{base + earlier.offset, 0}, {base + earlier.offset, 0}};
    // Has to come after the file was written, since writing sets the modification time to now.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    CLogMessage::GetInstance()->log(zub::ZUB_LOG_WARNING, "ReportError", 9, "%s", "today");
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    const std::vector<std::string> lines = Lines(TempDir::read(path));
    // A fresh start leaves only the new line; otherwise it follows the old one.
    ASSERT_EQ(lines.size(), earlier.startedAfresh ? 1u : 2u);
    if (!earlier.startedAfresh) {
        EXPECT_EQ(lines[0], "line of the earlier day");
    }
    ParsedLine parsed;
    ASSERT_TRUE(Parse(lines.back(), parsed));
    EXPECT_EQ(parsed.message, "today");
}

// The border is local midnight, not an age in hours: a file written one second before it belongs
// to yesterday and is started afresh, while one written at midnight itself is continued.
INSTANTIATE_TEST_SUITE_P(Dates, LogMessageDateTest,
                         ::testing::Values(EarlierContent{"LastWeek", -7 * 86400, false, true},
                                           EarlierContent{"SecondBeforeMidnight", -1, true, true},
                                           EarlierContent{"AtMidnight", 0, true, false},
                                           EarlierContent{"JustNow", 0, false, false}),
                         [](const ::testing::TestParamInfo<EarlierContent>& test) {
                             // Becomes part of the test's name, so the labels hold only letters
                             // and no spaces.
                             return test.param.what;
                         });

TEST_F(LogMessageTest, MissingDataDirectoryIsCreated)
{
    // Fixes the mask so that the modes below do not depend on the environment: 0777 without 022 is
    // 0755. It applies to the whole process and is restored at once, before the test can skip.
    const mode_t previous = umask(022);
    CLogMessage::GetInstance()->log(zub::ZUB_LOG_INFO, "ReportError", 1, "%s", "first");
    umask(previous);
    if (DateChanged()) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    struct stat st;
    ASSERT_EQ(stat(m_app.file("data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Drops the file type and compares the permissions along with the special bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(TodaysLog().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Lines(TempDir::read(TodaysLog())).size(), 1u);
}

// Places where no log can be written; the line is lost and the caller goes
// on. Each runs in a child, so that a crash or a hang shows as a failure.
TEST_F(LogMessageTest, UnusableApplicationDirectoryLosesTheLine)
{
    const std::string log = "data/data." + std::to_string(m_today.weekday);
    struct Case {
        const char* what;
        std::string appDir;
        // A path that the logger must not have made, or empty when there is nothing to check.
        std::string mustNotExist;
    };
    const std::string plainFile = m_app.write("plain-file", "x");
    TempDir dataIsFile;
    dataIsFile.write("data", "x");
    TempDir logIsDirectory;
    // Puts a directory exactly where the log file belongs.
    std::filesystem::create_directories(logIsDirectory.file(log));
    TempDir logIsFifo;
    std::filesystem::create_directories(logIsFifo.file("data"));
    // Opening a FIFO for writing normally waits for a reader. A logger that did so would hang its
    // caller, and the child would run into the limit of 10 seconds.
    ASSERT_EQ(mkfifo(logIsFifo.file(log).c_str(), 0600), 0);
    const Case cases[] = {
        {"application directory is a file", plainFile, plainFile + "/data"},
        {"application directory is missing", m_app.file("missing/deeper"), m_app.file("missing")},
        {"data is a file", dataIsFile.path(), ""},
        {"log file is a directory", logIsDirectory.path(), ""},
        {"log file is a FIFO without reader", logIsFifo.path(), ""},
    };
    for (const Case& c : cases) {
        // Set before the fork, so that the child inherits it; TearDown removes it from this
        // process.
        setenv("VEXIL_APP_DIR", c.appDir.c_str(), 1);
        const int status = ChildProcess::Fork(
            [] {
                CLogMessage::GetInstance()->log(zub::ZUB_LOG_WARNING, "ReportError", 1, "%s",
                                                "lost");
                return 0;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(status, 0) << c.what;
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(TempDir::exists(c.mustNotExist)) << c.what;
        }
    }
    struct stat st;
    // What stood in the way must still be there: the logger may not delete or replace the FIFO,
    // the directory or the plain file to make room for a log.
    ASSERT_EQ(stat(logIsFifo.file(log).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(logIsDirectory.file(log).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(TempDir::read(dataIsFile.file("data")), "x");
}

}  // namespace
