#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ReportError.h"
#include "StandInApp.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/TimeUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "older line\nnewer line\nnewest line\n";
constexpr long kWholeLog = 34;

// What can stand at a path instead of an ordinary file. Each case makes its
// entry at path inside dir, or names a path of the system.
struct PathCase {
    const char* name;
    std::function<std::string(const TempDir& dir)> make;
    // The tail of the first kWholeLog bytes when they can be read; empty when
    // nothing may be read.
    std::string expected;
};

std::string Fifo(const TempDir& dir)
{
    const std::string path = dir.file("fifo");
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
}

std::string Link(const TempDir& dir, const std::string& target, const std::string& name)
{
    const std::string path = dir.file(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    return path;
}

std::vector<PathCase> PathCases()
{
    return {
        {"ordinary file", [](const TempDir& dir) { return dir.write("log", kLog); },
         "newer line\nnewest line\n"},
        {"symbolic link to a file",
         [](const TempDir& dir) { return Link(dir, dir.write("log", kLog), "link"); },
         "newer line\nnewest line\n"},
        {"directory", [](const TempDir& dir) { return dir.path(); }, ""},
        {"FIFO without a writer", Fifo, ""},
        {"symbolic link to a FIFO", [](const TempDir& dir) { return Link(dir, Fifo(dir), "link"); },
         ""},
        {"dangling symbolic link",
         [](const TempDir& dir) { return Link(dir, dir.file("nothing"), "link"); }, ""},
        {"symbolic link loop",
         [](const TempDir& dir) {
             Link(dir, dir.file("b"), "a");
             return Link(dir, dir.file("a"), "b");
         },
         ""},
        {"missing parents", [](const TempDir& dir) { return dir.file("no/such/dir/log"); }, ""},
        {"a file as a parent", [](const TempDir& dir) { return dir.write("log", kLog) + "/child"; },
         ""},
        {"empty path", [](const TempDir&) { return std::string(); }, ""},
        {"/proc file", [](const TempDir&) { return std::string("/proc/self/status"); }, ""},
        {"/proc smaps", [](const TempDir&) { return std::string("/proc/self/smaps"); }, ""},
        {"character device", [](const TempDir&) { return std::string("/dev/zero"); }, ""},
        {"NUL byte cutting a file's path short",
         [](const TempDir& dir) { return dir.write("log", kLog) + std::string("\0.other", 7); },
         ""},
    };
}

class HostilePath : public StandInApp {};

// Every case in a child with a time-out: a read that blocks ends the child,
// not the test run.
TEST_F(HostilePath, TailReadNeverBlocksAndReadsOnlyOrdinaryFiles)
{
    for (const PathCase& c : PathCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.make(dir);
        const std::string expected = c.expected;
        const int status = ChildProcess::Fork(
            [&] { return CReportError::ReadFileFromTail(path, kWholeLog) == expected ? 0 : 1; },
            10s);
        EXPECT_EQ(status, 0) << (status < 0 ? "blocked or crashed" : "unexpected tail");
    }
}

TEST_F(HostilePath, UnreadableFile)
{
    TempDir dir;
    const std::string path = dir.write("log", kLog);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const std::string tail = CReportError::ReadFileFromTail(path, kWholeLog);
    if (::geteuid() == 0) {
        // Mode 000 does not stop root: the file is read as any other.
        EXPECT_EQ(tail, "newer line\nnewest line\n");
    } else {
        EXPECT_EQ(tail, "");
    }
}

// Today's agent log replaced by each kind of entry: the last-log report sends
// only what an ordinary file (or a link to one) holds, and never blocks.
TEST_F(HostilePath, LastLogSendsOnlyAnOrdinaryLog)
{
    const std::string today = dir().file(
        "data/data." + std::to_string(zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek()));
    ASSERT_EQ(::mkdir(dir().file("data").c_str(), 0755), 0);
    size_t posted = 0;
    for (const PathCase& c : PathCases()) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        const std::string made = c.make(elsewhere);
        if (made.empty() || made.find('\0') != std::string::npos) {
            continue;  // no such entry can stand at a fixed path
        }
        SetReportError("none of these");
        ASSERT_EQ(::symlink(made.c_str(), today.c_str()), 0);
        const int status =
            ChildProcess::Fork([] { return CReportError::SendLastLog(kWholeLog) ? 1 : 0; }, 40s);
        ::unlink(today.c_str());
        EXPECT_EQ(status, c.expected.empty() ? 0 : 1) << (status < 0 ? "blocked or crashed" : "");
        if (!c.expected.empty()) {
            ++posted;
            ASSERT_TRUE(server().waitForRequests(posted, 10s));
            rapidjson::Document record;
            const std::string plain = RecordOfBody(server().requests().back().body);
            record.Parse(plain.c_str(), plain.size());
            ASSERT_TRUE(record.IsObject() && record.HasMember("logdata"));
            EXPECT_EQ(record["logdata"].GetString(), zub::CAlgorithmUtil::toBase64(c.expected));
        }
    }
    EXPECT_EQ(server().requestCount(), posted);
}

// Log bytes of every kind, tens of MiB of them, reach the server exactly.
TEST_F(HostilePath, LastLogCarriesEveryByteOfAHugeTail)
{
    std::string log = "cut here\n";
    for (size_t i = 0; log.size() < 24u * 1024 * 1024; ++i) {
        log += static_cast<char>(i * 7 & 0xFF);
    }
    const long n = static_cast<long>(log.size());
    dir().write("data/data." + std::to_string(zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek()),
                log);
    SetReportError("none of these");
    ASSERT_TRUE(CReportError::SendLastLog(n));
    ASSERT_TRUE(server().waitForRequests(1, 10s));
    const std::string plain = RecordOfBody(server().requests()[0].body);
    rapidjson::Document record;
    record.Parse(plain.c_str(), plain.size());
    ASSERT_FALSE(record.HasParseError());
    ASSERT_TRUE(record.HasMember("logdata") && record["logdata"].IsString());
    std::string tail;
    ASSERT_TRUE(zub::CAlgorithmUtil::fromBase64(
        std::string(record["logdata"].GetString(), record["logdata"].GetStringLength()), tail));
    EXPECT_TRUE(tail == log.substr(log.find('\n') + 1)) << "tail of " << tail.size() << " bytes";
}

}  // namespace

namespace {

// A path whose text names the monitor's kill-self cache file, while the
// system would see only victim, the part before its NUL byte.
std::string CachePathBehindNul(const std::string& victim, const std::string& appDir)
{
    return victim + std::string(1, '\0') + "/../../../../../../../../.." + appDir +
           "/MonitorSelfKill.log";
}

TEST_F(HostilePath, KillSelfCacheRefusesAPathCutShortByNul)
{
    TempDir elsewhere;
    const std::string victim = elsewhere.write("victim", "precious");
    const std::string made = elsewhere.file("made");

    EXPECT_FALSE(CReportError::CacheKillSelfInfo(CachePathBehindNul(made, dir().path()), "info",
                                                 CReportError::KILL_SELF_UNSPECIFIED));
    EXPECT_FALSE(TempDir::exists(made)) << "nothing is written outside the cache files";

    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(CachePathBehindNul(victim, dir().path())));
    EXPECT_EQ(TempDir::read(victim), "precious") << "nothing is removed outside the cache files";
    EXPECT_EQ(server().requestCount(), 0u) << "nothing is read and posted from elsewhere";
}

// An entry other than a regular file where the library keeps a file.
struct EntryCase {
    const char* name;
    std::function<void(const std::string& path, const TempDir& elsewhere)> make;
    // The write succeeds (CacheKillSelfInfo true) and a regular file takes
    // the entry's place.
    bool replaced;
    // ReportCachedKillSelfInfo's result: true when no regular file is found;
    // a link to a regular file is read through (not checked here).
    bool checkReplay;
    // A symbolic link: the kill-self cache refuses it like an invalid file.
    bool isLink = false;
};

// A FIFO, a directory and a link to a file elsewhere in the place of a file;
// linkReplayChecked tells whether a replay's result through the link is
// checked.
std::vector<EntryCase> OtherEntries(bool linkReplayChecked)
{
    return {
        {"FIFO",
         [](const std::string& path, const TempDir&) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         true, true},
        {"directory",
         [](const std::string& path, const TempDir&) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         false, true},
        {"symbolic link to a file elsewhere",
         [](const std::string& path, const TempDir& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.write("victim", "precious").c_str(), path.c_str()), 0);
         },
         true, linkReplayChecked, true},
    };
}

TEST_F(HostilePath, KillSelfCacheOverOtherEntries)
{
    std::vector<EntryCase> cases = OtherEntries(false);
    cases.push_back(EntryCase{"dangling symbolic link",
                              [](const std::string& path, const TempDir& elsewhere) {
                                  ASSERT_EQ(::symlink(elsewhere.file("made").c_str(), path.c_str()),
                                            0);
                              },
                              true, true, true});
    const std::string path = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
    ASSERT_EQ(path, dir().file("MonitorSelfKill.log"));
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        c.make(path, elsewhere);

        // A replay finds no regular file there: nothing to post, and no wait
        // for a FIFO's writer. A link is refused like an invalid file and
        // removed, its target untouched. Caching then refuses the entry
        // (made again where the replay removed it) and leaves it in place.
        const int replay = ChildProcess::Fork(
            [&] { return CReportError::ReportCachedKillSelfInfo(path) ? 1 : 0; }, 40s);
        EXPECT_NE(replay, -1) << "the replay blocked or crashed";
        if (c.isLink) {
            EXPECT_EQ(replay, 0);
            struct stat st;
            EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the link is removed";
            c.make(path, elsewhere);
        } else if (c.checkReplay) {
            EXPECT_EQ(replay, 1);
        }
        EXPECT_EQ(ChildProcess::Fork(
                      [&] {
                          return CReportError::CacheKillSelfInfo(
                                     path, "info", CReportError::KILL_SELF_UNSPECIFIED)
                                     ? 1
                                     : 0;
                      },
                      40s),
                  0)
            << "caching refuses every entry but a regular file, whatever the write would do";
        if (TempDir::exists(elsewhere.file("victim"))) {
            EXPECT_EQ(TempDir::read(elsewhere.file("victim")), "precious");
        }
        EXPECT_FALSE(TempDir::exists(elsewhere.file("made")));
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "the entry is left as it was";
        std::filesystem::remove_all(path);
    }
}

}  // namespace

namespace {

// The dump upload takes what the tail read takes, and /proc files besides
// (read to their end, whatever size they announce). A dump that is not
// uploaded stays where it was; nothing blocks.
TEST_F(HostilePath, DumpUploadTakesOnlyFilesItCanRead)
{
    for (const PathCase& c : PathCases()) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        const std::string path = c.make(elsewhere);
        const bool isProc = path.rfind("/proc/", 0) == 0;
        const bool uploads = !c.expected.empty() || isProc;
        struct stat before;
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        const size_t posted = server().requestCount();

        const int status = ChildProcess::Fork(
            [&] { return CReportError::SendDumpFile(path, "agent") ? 1 : 0; }, 60s);
        ASSERT_NE(status, -1) << "the upload blocked or crashed";
        EXPECT_EQ(status, uploads ? 1 : 0);
        EXPECT_EQ(server().requestCount(), posted + (uploads ? 1 : 0));
        struct stat after;
        const bool exists = ::lstat(path.c_str(), &after) == 0;
        if (uploads && !isProc) {
            EXPECT_FALSE(exists) << "an uploaded dump is removed";
        } else if (path.find('\0') == std::string::npos) {
            EXPECT_EQ(exists, existed) << "a dump not uploaded stays";
        }
        if (TempDir::exists(elsewhere.file("log"))) {
            EXPECT_EQ(TempDir::read(elsewhere.file("log")).size(), std::string(kLog).size())
                << "a link's target is never touched";
        }
    }
}

}  // namespace

namespace {

// The day's counter file replaced by something else: the quota still
// answers at once, and writes only its own counter file.
TEST_F(HostilePath, QuotaCounterOverOtherEntries)
{
    const zub::CDataTime today = zub::CTimeUtil::GetCurrentDataTime();
    const std::string counter =
        dir().file("sdate/" + std::to_string(today.GetYear()) + std::to_string(today.GetMonth()) +
                   std::to_string(today.GetDayOfMonth()));
    const std::vector<EntryCase> cases = OtherEntries(true);
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere;
        std::filesystem::remove_all(dir().file("sdate"));
        ASSERT_EQ(::mkdir(dir().file("sdate").c_str(), 0755), 0);
        c.make(counter, elsewhere);

        EXPECT_EQ(ChildProcess::Fork([] { return CReportError::IsTodaySend() ? 1 : 0; }, 20s), 1)
            << "the quota blocked, crashed or refused";
        if (TempDir::exists(elsewhere.file("victim"))) {
            EXPECT_EQ(TempDir::read(elsewhere.file("victim")), "precious");
        }
        if (c.replaced) {
            struct stat st;
            ASSERT_EQ(::lstat(counter.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the entry is replaced by the counter file";
            EXPECT_EQ(TempDir::read(counter), "1");
        }
    }
}

}  // namespace
