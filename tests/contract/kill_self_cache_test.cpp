#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "KillSelfCache.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

// stat(2) of this test process passes through here, so that a test can see
// the library reach a path, or have a later look at a file fail the way it
// does when another process removes the file in between.
struct StatWatch {
    // Compared as text with the argument of stat, so it must be spelled just as the library will
    // pass it. Another spelling of the same file is not caught.
    std::string path;
    int passes = -1;  // calls that succeed before the failures begin; -1: never fail
    // Runs on each matching call, before the call is made to succeed or fail. It must not call
    // stat on the watched path itself, or it would be entered again without end.
    std::function<void()> onReach;
};

// A global because stat has a fixed signature and no other way to learn about the watch. Null
// means that calls go straight through.
StatWatch* g_statWatch = nullptr;

// Keeps a pointer to the watch and not a copy, so the watch must outlive this object. The end of
// the scope sets the pointer to null and does not bring back an earlier one, so these scopes must
// not be nested.
class ScopedStatWatch {
public:
    explicit ScopedStatWatch(StatWatch& watch) { g_statWatch = &watch; }
    ~ScopedStatWatch() { g_statWatch = nullptr; }
    ScopedStatWatch(const ScopedStatWatch&) = delete;
    ScopedStatWatch& operator=(const ScopedStatWatch&) = delete;
};

}  // namespace

// A function defined in the program takes the place of the C library's for calls bound by name.
// The real work goes to fstatat, which with AT_FDCWD and no flags behaves like stat and does not
// lead back here. Calls to lstat are not seen.
extern "C" int stat(const char* path, struct stat* buf) noexcept
{
    StatWatch* watch = g_statWatch;
    if (watch != nullptr && watch->path == path) {
        if (watch->onReach) {
            watch->onReach();
        }
        // With passes at 1, the first matching call finds 1, lowers it to 0 and succeeds; the
        // second finds 0 and fails with ENOENT. A value of -1 meets neither condition and is left
        // alone.
        if (watch->passes == 0) {
            errno = ENOENT;
            return -1;
        }
        if (watch->passes > 0) {
            --watch->passes;
        }
    }
    return ::fstatat(AT_FDCWD, path, buf, 0);
}

// fsync(2) is counted: the cache write is one that must reach the disk.
std::atomic<int> g_fsyncCalls{0};

// The raw system call is used because calling fsync by name would enter this function again. A
// call is counted whether or not the sync then succeeds.
extern "C" int fsync(int fd)
{
    ++g_fsyncCalls;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

// 1048576, the first file length that is refused. Both the writer and the reader are tested
// against it.
constexpr size_t kTooLarge = 0x100000;
const std::string kEisdir = std::to_string(EISDIR);
const std::string kEmfile = std::to_string(EMFILE);

// Lowers the descriptor limit to the descriptors already open: every open(2)
// fails with EMFILE until the guard goes. stat(2) and unlink(2) still work.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        m_ok = ::getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        // open returns the lowest free number, and the limit is one above the highest number
        // allowed. If 7 is the lowest free, a limit of 7 leaves 0 to 6, which are already in use.
        // Closing one of those while the guard lives would let an open succeed again.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!m_ok || lowestFree < 0) {
            m_ok = false;
            return;
        }
        ::close(lowestFree);
        struct rlimit lowered = m_saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptors()
    {
        if (m_ok) {
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    // Must be checked before relying on the guard: when false, the limit was not lowered and open
    // may still work.
    bool ok() const { return m_ok; }

private:
    struct rlimit m_saved {};
    bool m_ok = false;
};

// Runs a test in another current directory and comes back.
class ScopedCwd {
public:
    // The old directory is stored before the body changes it. If the change fails, the constructor
    // throws, and there is nothing to put back.
    explicit ScopedCwd(const std::string& dir) : m_saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd()
    {
        // The form with an error code is used because an exception must not leave a destructor.
        std::error_code ignored;
        std::filesystem::current_path(m_saved, ignored);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path m_saved;
};

// Sets a variable for one scope. It keeps the name as a pointer, so the name must live as long as
// the guard, as a literal does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        const char* old = ::getenv(name);
        // Tells a variable that was not set from one that was set to nothing: the first is removed
        // again at the end, the second gets its empty value back. The old value is copied before
        // setenv, which may invalidate the pointer from getenv.
        m_had = old != nullptr;
        if (m_had) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had) {
            ::setenv(m_name, m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

CReportError::_enKillSelf Reason(int32_t value)
{
    return static_cast<CReportError::_enKillSelf>(value);
}

// Puts data between the quotes as it is. Content with quotes, backslashes or control characters
// must be passed in already escaped, as the replay table does.
std::string EnvelopeOf(const std::string& data)
{
    return "{\"version\":1,\"data\":\"" + data + "\"}";
}

// One member of a JSON record, strictly parsed; empty when absent or no string.
std::string StringMember(const std::string& json, const char* name)
{
    rapidjson::Document document;
    // Encoding is checked here, so a record with invalid UTF-8 is a failure, unlike in the tests
    // that send such bytes on purpose.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    EXPECT_FALSE(document.HasParseError()) << json;
    if (document.HasParseError() || !document.IsObject() || !document.HasMember(name) ||
        !document[name].IsString()) {
        ADD_FAILURE() << "no string member " << name << " in " << json;
        return {};
    }
    return {document[name].GetString(), document[name].GetStringLength()};
}

// A sorted set, so two listings can be compared whatever order the directory gives its entries in.
std::set<std::string> Entries(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class KillSelfCacheTest : public ContractTest {
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        StageHost();
    }

    // Separate from SetUp so that a test which resets the fakes can set these values again.
    static void StageHost()
    {
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().machineUuid = {true, "4f1c-uuid"};
        Fake().clientVersion = {true, "5.2.1"};
    }

    std::string MonitorPath() const { return appDir() + "/MonitorSelfKill.log"; }
    std::string OtherPath() const { return appDir() + "/QuilloSelfKill.log"; }

    // The log holds exactly these messages, each at level 3 under "ReportError".
    static void ExpectLog(const std::vector<std::string>& messages)
    {
        // Compares the complete list, so an extra message fails as well as a missing one, and an
        // empty list means that nothing was logged. Tests that look at one step clear the
        // recordings before it.
        EXPECT_EQ(Fake().LogMessages(), messages);
        for (const FakeLogLine& line : Fake().LogLines()) {
            EXPECT_EQ(line.level, 3) << line.message;
            EXPECT_EQ(line.source, "ReportError") << line.message;
            EXPECT_GT(line.line, 0) << line.message;
        }
    }

    // The plain record a cache file holds.
    static std::string CachedRecord(const std::string& path)
    {
        return FakeOpenHex(TempDir::read(path));
    }
};

// --- cache file path and path check ---------------------------------------

TEST_F(KillSelfCacheTest, CacheFilePathByApplicationName)
{
    // The name is compared whole and with its case. A different capital, a space at either end or
    // one more letter is enough to get the other file.
    struct Case {
        const char* appName;
        const char* fileName;
    };
    const Case cases[] = {
        {"korvalinmonitor", "MonitorSelfKill.log"},
        {"Korvalinmonitor", "QuilloSelfKill.log"},
        {"KORVALINMONITOR", "QuilloSelfKill.log"},
        {"korvalinmonitor ", "QuilloSelfKill.log"},
        {" korvalinmonitor", "QuilloSelfKill.log"},
        {"korvalinmonitord", "QuilloSelfKill.log"},
        {"", "QuilloSelfKill.log"},
        {"vexil-agent", "QuilloSelfKill.log"},
    };
    const auto before = Entries(appDir());
    for (const Case& c : cases) {
        EXPECT_EQ(CReportError::GetKillSelfCacheFilePath(c.appName), appDir() + "/" + c.fileName)
            << "\"" << c.appName << "\"";
    }
    EXPECT_EQ(Entries(appDir()), before) << "naming touches no file";
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(KillSelfCacheTest, PathCheck)
{
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::string dir = appDir();
    const std::string dirName = std::filesystem::path(dir).filename().string();
    // A path is accepted when it leads to one of the two file names directly inside the
    // application directory, with the exact case. Doubled slashes, "." and ".." are allowed on the
    // way, but a trailing slash or "/." is not.
    const Case cases[] = {
        {dir + "/MonitorSelfKill.log", true},
        {dir + "/QuilloSelfKill.log", true},
        {dir + "//MonitorSelfKill.log", true},
        {"/" + dir + "/QuilloSelfKill.log", true},
        {dir + "/./MonitorSelfKill.log", true},
        {dir + "/././/QuilloSelfKill.log", true},
        {dir + "/conf/../MonitorSelfKill.log", true},
        {dir + "/../" + dirName + "/QuilloSelfKill.log", true},
        {dir + "/MonitorSelfKill.log.bak", false},
        {dir + "/MonitorSelfKill.logs", false},
        {dir + "/QuilloSelfKill.log2", false},
        {dir + "/MonitorSelfKill", false},
        {dir + "/conf/MonitorSelfKill.log", false},
        {dir + "/../QuilloSelfKill.log", false},
        {"/MonitorSelfKill.log", false},
        {dir + "/monitorselfkill.log", false},
        {dir + "/QUILLOSELFKILL.LOG", false},
        {dir + "/MonitorSelfKill.Log", false},
        {dir + "/MonitorSelfKill.log ", false},
        {"MonitorSelfKill.log", false},  // the current directory is not the application's
        {"./QuilloSelfKill.log", false},
        {dir, false},
        {"", false},
        // Where the system looks: ".." after a link is the parent of the
        // link's target, not the application directory.
        {dir + "/away/../QuilloSelfKill.log", false},
        {dir + "/away/../MonitorSelfKill.log", false},
        {dir + "/here/../MonitorSelfKill.log", true},
        {dir + "/MonitorSelfKill.log/.", false},
        {dir + "/QuilloSelfKill.log/", false},
    };
    TempDir elsewhere;
    elsewhere.write("inner/keep", "x");
    // Read as text, "away/.." and "here/.." both cancel out. On disk, away leads to
    // elsewhere/inner, whose parent is another directory, while here leads to conf, whose parent
    // is the application directory. So the first is refused and the second accepted.
    std::filesystem::create_directory_symlink(elsewhere.file("inner"), dir + "/away");
    std::filesystem::create_directory_symlink(dir + "/conf", dir + "/here");
    // The two relative rows expect a refusal, which holds only while the current directory is a
    // different one.
    ASSERT_NE(std::filesystem::current_path().string(), dir);
    for (const Case& c : cases) {
        EXPECT_EQ(IsKillSelfCacheFilePath(c.path), c.accepted) << "\"" << c.path << "\"";
    }
}

// A link at the cache path is never followed, whatever the host's write
// does: the stand-in's replaces the path through a rename, and one that
// writes in place (as the contract allows) would write through the link.
// Caching refuses a symbolic link or a second name of another file before
// writing; a replay refuses either like an invalid file and removes the
// name at the cache path, never the file behind it.
struct LinkCase {
    const char* name;
    bool symbolic;      // else a hard link: the cache path is a second name
    bool writeInPlace;  // the host's WriteNewFile
};

class KillSelfCacheLinkTest : public KillSelfCacheTest,
                              public ::testing::WithParamInterface<LinkCase> {
protected:
    void MakeLink(const std::string& target, const std::string& link) const
    {
        if (GetParam().symbolic) {
            std::filesystem::create_symlink(target, link);
        } else {
            std::filesystem::create_hard_link(target, link);
        }
    }
};

const LinkCase kLinkCases[] = {
    {"SymlinkStandInWrite", true, false},
    {"SymlinkWriteInPlace", true, true},
    {"HardLinkStandInWrite", false, false},
    {"HardLinkWriteInPlace", false, true},
};

TEST_P(KillSelfCacheLinkTest, NeverWritesReadsOrRemovesTheLinkedFile)
{
    Fake().writeNewFileInPlace = GetParam().writeInPlace;
    TempDir elsewhere;
    // Hex, valid-sized: were it followed, a replay would post it.
    const std::string content = "414243";
    const std::string victim = elsewhere.write("victim", content);
    const std::string link = OtherPath();
    MakeLink(victim, link);
    const std::string code = std::to_string(GetParam().symbolic ? ELOOP : EMLINK);

    EXPECT_FALSE(CReportError::CacheKillSelfInfo(link, "through", Reason(1)));
    ExpectLog({"write cached killself info fail, file=" + link + " err=" + code});
    EXPECT_EQ(TempDir::read(victim), content) << "the linked file is not written";
    EXPECT_EQ(std::filesystem::is_symlink(link), GetParam().symbolic) << "the link stays";
    EXPECT_EQ(Entries(elsewhere.path()), std::set<std::string>{"victim"});

    // What lstat(2) tells: the link's own length, or the linked file's.
    const std::string size = std::to_string(GetParam().symbolic ? victim.size() : content.size());
    Fake().ClearRecordings();
    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(link));
    ExpectLog({"cached killself file invalid, remove it, file=" + link + " size=" + size});
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u) << "the linked file is not posted";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_EQ(TempDir::read(victim), content) << "the linked file is not removed";

    // With the link gone, the cache path takes a record of its own.
    Fake().ClearRecordings();
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(link, "own", Reason(1)));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::hard_link_count(link), 1u);
    EXPECT_EQ(StringMember(CachedRecord(link), "kill_info"), "own ");
    EXPECT_EQ(TempDir::read(victim), content);
}

INSTANTIATE_TEST_SUITE_P(Cases, KillSelfCacheLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& param) {
                             return std::string(param.param.name);
                         });

// A dangling symbolic link: a write in place would create its target.
TEST_F(KillSelfCacheTest, DanglingLinkCreatesNothing)
{
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "write in place" : "stand-in write");
        Fake().writeNewFileInPlace = inPlace;
        TempDir elsewhere;
        const std::string link = OtherPath();
        std::filesystem::create_symlink(elsewhere.file("made"), link);

        EXPECT_FALSE(CReportError::CacheKillSelfInfo(link, "through", Reason(1)));
        EXPECT_TRUE(Entries(elsewhere.path()).empty()) << "no file made through the link";
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(link));
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    }
}

// A FIFO at the cache path: a write in place would wait for a reader forever.
TEST_F(KillSelfCacheTest, FifoAtTheCachePathIsNotWritten)
{
    Fake().writeNewFileInPlace = true;
    ASSERT_EQ(::mkfifo(OtherPath().c_str(), 0600), 0);
    EXPECT_FALSE(CReportError::CacheKillSelfInfo(OtherPath(), "x", Reason(1)));
    ExpectLog({"write cached killself info fail, file=" + OtherPath() +
               " err=" + std::to_string(EINVAL)});
}

// The stand-in's write and one in place give the same cache file.
TEST_F(KillSelfCacheTest, WriteInPlaceHostCachesAndReplaysAlike)
{
    Fake().writeNewFileInPlace = true;
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "first", Reason(1)));
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "second", Reason(2)));
    EXPECT_EQ(StringMember(CachedRecord(MonitorPath()), "kill_info"), "second ");
    const std::string cached = TempDir::read(MonitorPath());
    Fake().ClearRecordings();
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(PostedBody(0), EnvelopeOf(cached));
    EXPECT_FALSE(TempDir::exists(MonitorPath()));
}

TEST_F(KillSelfCacheTest, NormalizedPathIsAbsoluteAndLexical)
{
    // "b/.." is dropped from the text although no such directory exists, so this function does not
    // settle where a path with links really leads.
    EXPECT_EQ(GetNormalizedPath(appDir() + "//a/./b/../c"), appDir() + "/a/c");
    const ScopedCwd cwd(appDir());
    EXPECT_EQ(GetNormalizedPath("./x//y"), std::filesystem::current_path().string() + "/x/y");
}

TEST_F(KillSelfCacheTest, EmptyApplicationDirectoryMeansTheCurrentOne)
{
    const TempDir workDir;
    const ScopedCwd cwd(workDir.path());
    // The settings stay where the fixture wrote them.
    const ScopedEnv settings("VEXIL_REPORT_CONF", appDir() + "/conf/report.conf");
    // From here on the application directory is the current one. The fixture's appDir() still
    // names the old directory, which is why its cache file is among the refused rows.
    Fake().appDir = "";
    const std::string here = std::filesystem::current_path().string();
    const std::string hereName = std::filesystem::path(here).filename().string();

    EXPECT_EQ(CReportError::GetKillSelfCacheFilePath("korvalinmonitor"), "./MonitorSelfKill.log");
    EXPECT_EQ(CReportError::GetKillSelfCacheFilePath("vexil-agent"), "./QuilloSelfKill.log");

    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"./MonitorSelfKill.log", true},
        {"./QuilloSelfKill.log", true},
        {"MonitorSelfKill.log", true},
        {".//QuilloSelfKill.log", true},
        {"././MonitorSelfKill.log", true},
        {here + "/QuilloSelfKill.log", true},
        {"../" + hereName + "/MonitorSelfKill.log", true},
        {"../MonitorSelfKill.log", false},
        {"sub/QuilloSelfKill.log", false},
        {"/MonitorSelfKill.log", false},
        {appDir() + "/MonitorSelfKill.log", false},
        {"./monitorselfkill.log", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsKillSelfCacheFilePath(c.path), c.accepted) << "\"" << c.path << "\"";
    }

    // Written under a relative path and replayed under the absolute one: both spellings pass the
    // check and reach the same file.
    ASSERT_TRUE(CReportError::CacheKillSelfInfo("./MonitorSelfKill.log", "x", Reason(1)));
    ASSERT_TRUE(TempDir::exists(here + "/MonitorSelfKill.log"));
    const std::string cached = TempDir::read(here + "/MonitorSelfKill.log");
    ASSERT_TRUE(CReportError::ReportCachedKillSelfInfo(here + "/MonitorSelfKill.log"));
    EXPECT_EQ(PostedBody(0), EnvelopeOf(cached));
    EXPECT_FALSE(TempDir::exists(here + "/MonitorSelfKill.log"));
}

// --- caching ---------------------------------------------------------------

TEST_F(KillSelfCacheTest, CachesTheEncryptedRecordOfTheMoment)
{
    Fake().monitorPresent = true;
    Fake().Reset();
    // Needed again after Reset, so that the address, identifier and version in the expected record
    // are in place whatever Reset cleared.
    StageHost();
    // The white space around this text must be gone from the record, while the line break inside
    // it stays and appears as an escaped \n.
    Fake().threadsInfo = "\n thread 1 main\nthread 2 io \n";
    Fake().threadCount = 2;
    Fake().sysInfo = "Linux 6.1.0";

    // The log names the path as it was passed, not its normalised form.
    const std::string path = appDir() + "/./QuilloSelfKill.log";
    // The counter runs for the whole process, so the test looks at the difference and not at the
    // total.
    const int fsyncsBefore = g_fsyncCalls;
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "disk full", Reason(-3)));
    EXPECT_GE(g_fsyncCalls - fsyncsBefore, 2) << "the file and its directory are synced";

    const std::string content = TempDir::read(OtherPath());
    EXPECT_EQ(content.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos)
        << "one line of hex digits, nothing else";
    EXPECT_EQ(CachedRecord(OtherPath()),
              R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"5.2.1",)"
              R"("kill_reason":-3,"kill_info":"disk full Linux 6.1.0","type":"killself",)"
              R"("uuid":"4f1c-uuid","backtrace_info":"thread 1 main\nthread 2 io"})");

    const auto threadCalls = Fake().CallsTo("GetThreadsInfo");
    ASSERT_EQ(threadCalls.size(), 1u);
    EXPECT_EQ(threadCalls[0].args[0], "count=0");
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u) << "caching sends nothing";
    ExpectLog({"write cached killself info success, file=" + path +
               " size=" + std::to_string(content.size())});
    EXPECT_EQ(Entries(appDir()), (std::set<std::string>{"conf", "QuilloSelfKill.log"}))
        << "no temporary file left behind";
}

TEST_F(KillSelfCacheTest, RefusedPathIsLoggedAndNothingIsReadOrWritten)
{
    // Has a valid file name but lies one directory too deep, and it exists, so the test can see
    // that neither call changed it.
    const std::string elsewhere = dir().write("conf/MonitorSelfKill.log", "keep me");
    const std::string refused[] = {elsewhere, appDir() + "/MonitorSelfKill.log.tmp",
                                   appDir() + "/monitorselfkill.log", ""};
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        Fake().ClearRecordings();
        const auto before = Entries(appDir());

        EXPECT_FALSE(CReportError::CacheKillSelfInfo(path, "x", Reason(1)));
        ExpectLog({"cache killself info rejected invalid path:" + path});
        // No encryption and no lookup of version or address: the path is refused before any of the
        // record is gathered.
        EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 0u);
        EXPECT_EQ(Fake().CountOf("GetClientVersion"), 0u);
        EXPECT_EQ(Fake().CountOf("GetIdentityIp"), 0u);

        Fake().ClearRecordings();
        EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(path));
        ExpectLog({"report cached killself info rejected invalid path:" + path});
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);

        EXPECT_EQ(Entries(appDir()), before);
    }
    EXPECT_EQ(TempDir::read(elsewhere), "keep me");
}

TEST_F(KillSelfCacheTest, CipherRefusalKeepsTheEarlierFile)
{
    // The record is encrypted before the cache file is touched, so a failure at that step leaves
    // the earlier record ready for replay.
    dir().write("MonitorSelfKill.log", "earlier record");
    Fake().cipherRefuses = true;
    EXPECT_FALSE(CReportError::CacheKillSelfInfo(MonitorPath(), "x", Reason(1)));
    ExpectLog({"build cached killself encrypt data fail, file=" + MonitorPath()});
    EXPECT_EQ(TempDir::read(MonitorPath()), "earlier record");
}

// The hex text is two digits per cipher byte, so an encrypted record always
// has an even length: 1048574 is the longest one that can be written, and the
// next possible one, 1048576, is the first refused. (The reader's bound is
// checked with an odd 1048575-byte file below.)
// The length of the cache file for a plain record of plainLength bytes: the
// fake cipher's length depends on nothing else.
size_t CacheFileLength(size_t plainLength)
{
    return FakeSealedHex(std::string(plainLength, 'a')).size();
}

TEST_F(KillSelfCacheTest, RecordOfOneMebibyteIsRefusedAndTheLongestBelowIsWritten)
{
    // An empty kill text gives the length of everything else in the record, the base to which
    // letters are added. The file also serves as the earlier one that a refusal must leave alone.
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "", Reason(1)));
    const std::string baseRecord = TempDir::read(MonitorPath());
    const size_t basePlain = CachedRecord(MonitorPath()).size();
    ASSERT_LT(baseRecord.size(), kTooLarge);
    // Each plain letter of the kill text adds one byte to the record: the
    // fewest letters whose file would reach the limit, by bisection.
    size_t low = 0;
    // The answer stays between low and high: fewer than low letters are known to be too short, and
    // high letters reach the limit. This start is large enough, since that many letters alone take
    // more than the limit in hex. Moving low to middle + 1 makes the range shrink on each round.
    size_t high = kTooLarge;
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (CacheFileLength(basePlain + middle) >= kTooLarge) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    const size_t toLimit = low;
    const size_t refusedSize = CacheFileLength(basePlain + toLimit);
    const size_t writtenSize = CacheFileLength(basePlain + toLimit - 1);
    ASSERT_LT(writtenSize, kTooLarge);
    // Without padding one letter adds two hex digits, so the two sizes are 1048576 and 1048574.
    // With padding the length grows in steps, and only the bounds on either side of the limit can
    // be expected.
    if (!Fake().paddedCipher) {
        ASSERT_EQ(refusedSize, kTooLarge);
        ASSERT_EQ(writtenSize, kTooLarge - 2);
    }

    Fake().ClearRecordings();
    EXPECT_FALSE(
        CReportError::CacheKillSelfInfo(MonitorPath(), std::string(toLimit, 'a'), Reason(1)));
    ExpectLog({"cached killself encrypt data too large, file=" + MonitorPath() +
               " size=" + std::to_string(refusedSize)});
    EXPECT_EQ(TempDir::read(MonitorPath()), baseRecord) << "the earlier file is untouched";

    Fake().ClearRecordings();
    EXPECT_TRUE(
        CReportError::CacheKillSelfInfo(MonitorPath(), std::string(toLimit - 1, 'a'), Reason(1)));
    ExpectLog({"write cached killself info success, file=" + MonitorPath() +
               " size=" + std::to_string(writtenSize)});
    const std::string written = TempDir::read(MonitorPath());
    ASSERT_EQ(written.size(), writtenSize);
    EXPECT_EQ(StringMember(CachedRecord(MonitorPath()), "kill_info"),
              std::string(toLimit - 1, 'a') + " ");

    Fake().ClearRecordings();
    // The longest file the writer produces must also pass the reader's size check, or it would be
    // removed as invalid and its report lost.
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    EXPECT_EQ(PostedBody(0), EnvelopeOf(written));
}

TEST_F(KillSelfCacheTest, WriteFailureIsLoggedWithTheErrorCode)
{
    // Renaming a file over a directory fails for every user, root included.
    std::filesystem::create_directory(OtherPath());
    EXPECT_FALSE(CReportError::CacheKillSelfInfo(OtherPath(), "x", Reason(1)));
    ExpectLog({"write cached killself info fail, file=" + OtherPath() + " err=" + kEisdir});
    EXPECT_TRUE(std::filesystem::is_directory(OtherPath()));
    EXPECT_EQ(Entries(appDir()), (std::set<std::string>{"conf", "QuilloSelfKill.log"}))
        << "the temporary file is gone";

    // A directory is no cache file: nothing to send.
    Fake().ClearRecordings();
    // True means that nothing is left to do, not that something was sent. A directory is treated
    // like a missing file: no log line, no post, no removal.
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(OtherPath()));
    ExpectLog({});
    EXPECT_TRUE(std::filesystem::is_directory(OtherPath()));
}

TEST_F(KillSelfCacheTest, CachingTwiceKeepsOnlyTheSecondRecord)
{
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "first", Reason(1)));
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "second", Reason(2)));
    EXPECT_EQ(StringMember(CachedRecord(MonitorPath()), "kill_info"), "second ");
    const std::string cached = TempDir::read(MonitorPath());

    Fake().ClearRecordings();
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    // The first replay removed the file, so this one has nothing to send and still returns true.
    // The count of one post shows that the record did not go out twice.
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(PostedBody(0), EnvelopeOf(cached));
    EXPECT_EQ(StringMember(PostedRecord(0), "kill_info"), "second ");
}

TEST_F(KillSelfCacheTest, EitherProcessMayUseEitherFile)
{
    // Four combinations. The client name comes from the running process and not from the file
    // used. The text "x" goes out each time, so the gate against repeated error reports does not
    // hold back a replay. Each replay removes its file before the next round.
    for (const char* appName : {"korvalinmonitor", "vexil-agent"}) {
        for (const std::string& path : {MonitorPath(), OtherPath()}) {
            SCOPED_TRACE(std::string(appName) + " " + path);
            Fake().ClearRecordings();
            Fake().appFileName = appName;
            ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "x", Reason(1)));
            ASSERT_TRUE(CReportError::ReportCachedKillSelfInfo(path));
            EXPECT_EQ(StringMember(PostedRecord(0), "client_name"), appName);
            EXPECT_FALSE(TempDir::exists(path));
        }
    }
}

// --- replay ----------------------------------------------------------------

enum class Fault { kNone, kSizeUnreadable, kNoFreeDescriptors };

struct ReplayCase {
    const char* name;
    // Some rows use "//" or "/./" to check that the log repeats the path as it was passed. The
    // file itself is created under its plain name.
    const char* spelling;  // appended to the application directory
    bool fileExists;
    std::string content;
    Fault fault;
    // Expected.
    bool result;
    const char* logPrefix;  // the message is prefix + path as passed + suffix; null: no log
    std::string logSuffix;
    // False in all the rows below, including the one where reading fails, since removing a file
    // needs no descriptor. The case that keeps the file is a failed post, which has its own test.
    bool kept;
    bool posted;
    std::string postedData;  // the envelope's "data" as it goes on the wire
};

// The sizes stand on both sides of the limits: 0 and 1048576 bytes are invalid, 1 and 1048575 are
// posted. The last row shows that the content is not checked for being hex: its quotes and newline
// are escaped for the envelope and sent.
const ReplayCase kReplayCases[] = {
    {"no file", "/MonitorSelfKill.log", false, "", Fault::kNone, true, nullptr, "", false, false,
     ""},
    {"size unreadable", "/MonitorSelfKill.log", true, "abcd", Fault::kSizeUnreadable, false,
     "cached killself file size stat failed, remove it, file=", "", false, false, ""},
    {"empty file", "//QuilloSelfKill.log", true, "", Fault::kNone, false,
     "cached killself file invalid, remove it, file=", " size=0", false, false, ""},
    {"one mebibyte", "/./MonitorSelfKill.log", true, std::string(kTooLarge, 'a'), Fault::kNone,
     false, "cached killself file invalid, remove it, file=", " size=1048576", false, false, ""},
    {"read fails", "/QuilloSelfKill.log", true, "abcd", Fault::kNoFreeDescriptors, false,
     "read cached killself file fail, file=", " err=" + kEmfile, false, false, ""},
    // No agent log exists today, so the last-log report after these fails:
    // the replay is still a success.
    {"one byte is posted", "/MonitorSelfKill.log", true, "7", Fault::kNone, true,
     "report cached killself info success, remove file=", "", false, true, "7"},
    {"longest file is posted", "/QuilloSelfKill.log", true, std::string(kTooLarge - 1, 'b'),
     Fault::kNone, true, "report cached killself info success, remove file=", "", false, true,
     std::string(kTooLarge - 1, 'b')},
    {"content posted unchecked", "//MonitorSelfKill.log", true, "not hex \"at all\"\n",
     Fault::kNone, true, "report cached killself info success, remove file=", "", false, true,
     R"(not hex \"at all\"\n)"},
};

// Test names only: some contents are a mebibyte long.
void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplayTest : public KillSelfCacheTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, Outcome)
{
    const ReplayCase& c = GetParam();
    const std::string path = appDir() + c.spelling;
    if (c.fileExists) {
        // Only the last part of the path is used here, so the odd spelling affects the call under
        // test and not the creation of the file.
        dir().write(std::filesystem::path(path).filename().string(), c.content);
    }

    bool result = false;
    if (c.fault == Fault::kSizeUnreadable) {
        // The existence check sees the file, the size read a moment later
        // does not.
        StatWatch watch;
        watch.path = path;
        // One success lets the existence check through, and the next call on the same path fails.
        // If the library looked at the file more or less often before reading its size, this
        // number would have to change with it.
        watch.passes = 1;
        const ScopedStatWatch scoped(watch);
        result = CReportError::ReportCachedKillSelfInfo(path);
    } else if (c.fault == Fault::kNoFreeDescriptors) {
        // Lives just for the call. The expectations after this block need descriptors again, for
        // example to print a failure that reads a source file.
        const NoFreeDescriptors noFds;
        ASSERT_TRUE(noFds.ok());
        result = CReportError::ReportCachedKillSelfInfo(path);
    } else {
        result = CReportError::ReportCachedKillSelfInfo(path);
    }

    EXPECT_EQ(result, c.result);
    // A null prefix must be handled separately, since it cannot be joined to a string.
    if (c.logPrefix == nullptr) {
        ExpectLog({});
    } else {
        ExpectLog({c.logPrefix + path + c.logSuffix});
    }
    EXPECT_EQ(TempDir::exists(path), c.kept);
    if (c.posted) {
        ASSERT_EQ(Fake().CountOf("HttpPost"), 1u) << "no agent log today: no last-log post";
        EXPECT_EQ(PostedBody(0), EnvelopeOf(c.postedData));
        EXPECT_EQ(Fake().CallsTo("HttpPost")[0].args[0], kUrl);
        EXPECT_EQ(Fake().CallsTo("HttpPost")[0].args[2], "30000");
    } else {
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    }
}

// Turns a description into a valid test name: "size unreadable" becomes size_unreadable. Two
// descriptions that differ only in punctuation would clash. The cast is there because isalnum is
// undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<ReplayCase>& param)
{
    std::string name;
    for (const char* p = param.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayTest, ::testing::ValuesIn(kReplayCases), CaseName);

TEST_F(KillSelfCacheTest, FailedPostKeepsTheFileForTheNextReplay)
{
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(MonitorPath(), "x", Reason(1)));
    const std::string cached = TempDir::read(MonitorPath());

    Fake().ClearRecordings();
    Fake().httpResult = false;
    // The counterpart of the removals above: after a failed post the file stays with the same
    // bytes, and the result is false. The next replay can then send the identical envelope.
    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    ExpectLog({"report cached killself info fail, keep file=" + MonitorPath()});
    EXPECT_EQ(TempDir::read(MonitorPath()), cached);
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(PostedBody(0), EnvelopeOf(cached));
    // The last-log report asks for the current time, so a count of zero is taken as the sign that
    // it was not started.
    EXPECT_EQ(Fake().CountOf("GetCurrentDataTime"), 0u) << "no last-log report after a failure";

    Fake().ClearRecordings();
    Fake().httpResult = true;
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(PostedBody(0), EnvelopeOf(cached));
    EXPECT_FALSE(TempDir::exists(MonitorPath()));
}

TEST_F(KillSelfCacheTest, SuccessRemovesTheFileBeforeTheLastLogReport)
{
    // Today's agent log, long enough for the 15360-byte tail, and new on
    // every run: the report gate would hold back a repeat within the process.
    static int run = 0;
    // Makes the text differ when the test is repeated inside one process.
    ++run;
    std::string agentLog;
    for (int i = 0; agentLog.size() < 20000; ++i) {
        agentLog +=
            "run " + std::to_string(run) + " line " + std::to_string(i) + " of the agent log\n";
    }
    const std::string logPath =
        dir().write("data/data." + std::to_string(Fake().dayOfWeek), agentLog);
    dir().write("MonitorSelfKill.log", "c0ffee");

    // The last-log report starts by looking for today's log: what was true
    // then?
    bool reached = false;
    // The starting values are the opposite of what is expected, so a callback that did not run
    // could not pass as success.
    bool cacheFileThen = true;
    size_t postsThen = 0;
    size_t logLinesThen = 0;
    StatWatch watch;
    watch.path = logPath;
    watch.onReach = [&] {
        // Keeps the state of the first look at the log. Later looks may come after the second
        // post, when the counts no longer show the order.
        if (reached) {
            return;
        }
        reached = true;
        cacheFileThen = TempDir::exists(MonitorPath());
        postsThen = Fake().CountOf("HttpPost");
        logLinesThen = Fake().LogLines().size();
    };
    {
        // The watch ends with this block, before the checks below, so the callback cannot run
        // during them.
        const ScopedStatWatch scoped(watch);
        EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(MonitorPath()));
    }

    ASSERT_TRUE(reached) << "the last-log report was sent";
    EXPECT_FALSE(cacheFileThen) << "the cache file is gone before the last-log report";
    EXPECT_EQ(postsThen, 1u) << "the cached report went first";
    EXPECT_EQ(logLinesThen, 0u) << "success is logged after the last-log report";
    ExpectLog({"report cached killself info success, remove file=" + MonitorPath()});

    ASSERT_EQ(Fake().CountOf("HttpPost"), 2u);
    EXPECT_EQ(PostedBody(0), EnvelopeOf("c0ffee"));
    const std::string lastLog = PostedRecord(1);
    EXPECT_EQ(StringMember(lastLog, "type"), "err_log");
    std::string tail;
    ASSERT_TRUE(zub::CAlgorithmUtil::fromBase64(StringMember(lastLog, "logdata"), tail));
    EXPECT_LE(tail.size(), 15360u);
    // The tail starts after the first newline in the last 15360 bytes, so it loses at most about
    // one line. A line here has some 30 characters, which leaves well over 15000 bytes.
    EXPECT_GT(tail.size(), 15000u);
    // The sent part must be the very end of the log, whatever its exact length.
    EXPECT_EQ(agentLog.substr(agentLog.size() - tail.size()), tail);
    EXPECT_FALSE(TempDir::exists(MonitorPath()));
}

}  // namespace
