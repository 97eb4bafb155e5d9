/*
 * Checks what the process utilities say about the running program: its path, name, id, backtraces
 * and local date, each compared with what the system itself reports. Some answers need another
 * process or thread, so the program can also run as a copy of itself: a static initializer looks
 * for two environment variables and, if both are set, answers into a file and exits before the
 * tests start. Tests that change the environment use fixtures that put the old value back, as it
 * is shared by the whole process.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "zubUtil/AppError.h"
#include "zubUtil/DirCom.h"
#include "zubUtil/ProcessUtil.h"
#include "zubUtil/TimeUtil.h"
#include "zubUtil/ToolUtil.h"

// Named outside an anonymous namespace, so that the program's dynamic symbol
// table (it is linked with -rdynamic) names them in a backtrace.
namespace backtrace_probe {

// Volatile, so the compiler has to perform the stores that follow the backtrace calls.
volatile int g_sink = 0;

// Must not be inlined, or it would have no frame of its own for the backtrace to name.
__attribute__((noinline)) std::string CaptureHere(int marker)
{
    std::string trace = zub::CAppError::CreateBackTrace();
    // A store after the call keeps it from becoming a tail call.
    g_sink = marker;
    return trace;
}

__attribute__((noinline)) void CaptureOnOtherThread(std::string* trace)
{
    *trace = zub::CAppError::CreateBackTrace();
    g_sink = 2;
}

}  // namespace backtrace_probe

namespace {

// A copy of this program started by a test removes its own file and tells
// what it then sees (VEXIL_PROGRAM_PROBE_OUT: the answer file), before the
// test runner starts.
bool RunProgramProbe()
{
    // In a normal run the variables are not set, and the function returns so that the tests run.
    const char* out = getenv("VEXIL_PROGRAM_PROBE_OUT");
    const char* self = getenv("VEXIL_PROGRAM_PROBE_SELF");
    if (out == nullptr || self == nullptr) {
        return false;
    }
    // A running program's file can be removed, as the kernel keeps its contents until the process
    // ends. Exit code 2 sets this failure apart from a failed write, which gives 1.
    if (unlink(self) != 0) {
        _exit(2);
    }
    char link[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    const std::string kernelView = length > 0 ? std::string(link, static_cast<size_t>(length)) : "";
    const std::string answer = kernelView + "\n" + zub::CToolUtil::GetApplicationDirPath() + "\n" +
                               zub::CToolUtil::GetApplicationFileName() + "\n";
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    // Leaves at once, without static destructors and without ever reaching main, so the copy runs
    // no tests itself.
    _exit(written && close(fd) == 0 ? 0 : 1);
}

// The initializer is what makes the call: it runs during static initialization, and the value
// itself is not needed.
[[maybe_unused]] const bool kProbe = RunProgramProbe();

std::string ProgramPath()
{
    // With a null buffer realpath allocates the result, which is freed below. A name that can't be
    // resolved from the current directory gives an empty path, and the first test stops on that.
    char* resolved = realpath(program_invocation_name, nullptr);
    const std::string path = resolved != nullptr ? resolved : "";
    free(resolved);
    return path;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last line break is dropped, so "a\nb" gives just "a".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Removes the variable for the length of a test and restores it afterwards. Set and unset are
// remembered apart from the value, so an unset variable does not come back as an empty one.
class WithoutAppDirOverride : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* value = getenv("VEXIL_APP_DIR");
        m_had = value != nullptr;
        // Copied, since the pointer from getenv may no longer hold after the variable is changed.
        m_value = m_had ? value : "";
        unsetenv("VEXIL_APP_DIR");
    }
    void TearDown() override
    {
        if (m_had) {
            setenv("VEXIL_APP_DIR", m_value.c_str(), 1);
        } else {
            unsetenv("VEXIL_APP_DIR");
        }
    }

    bool m_had = false;
    std::string m_value;
};

using ToolUtilTest = WithoutAppDirOverride;

TEST_F(ToolUtilTest, ApplicationFileAndDirectoryAreThisProgram)
{
    const std::string program = ProgramPath();
    ASSERT_FALSE(program.empty());
    const std::filesystem::path path(program);
    EXPECT_EQ(zub::CToolUtil::GetApplicationFileName(), program_invocation_short_name);
    EXPECT_EQ(zub::CToolUtil::GetApplicationFileName(), path.filename().string());
    EXPECT_EQ(zub::CToolUtil::GetApplicationDirPath(), path.parent_path().string());
    EXPECT_EQ(zub::CDirCom::currentAppPath(), path.parent_path().string());
}

TEST_F(ToolUtilTest, AppDirVariableOverridesTheDirectoryOnly)
{
    const std::string programDir = std::filesystem::path(ProgramPath()).parent_path().string();
    // Trailing slashes are cut, so "/srv/agent///" gives "/srv/agent", but a lone "/" stays as it
    // is. A relative value is passed on without being made absolute.
    const struct {
        const char* value;
        std::string expected;
    } cases[] = {
        {"/srv/agent", "/srv/agent"},     {"/srv/agent/", "/srv/agent"},
        {"/srv/agent///", "/srv/agent"},  {"/", "/"},
        {"relative/dir", "relative/dir"}, {"", programDir},
    };
    for (const auto& c : cases) {
        setenv("VEXIL_APP_DIR", c.value, 1);
        EXPECT_EQ(zub::CToolUtil::GetApplicationDirPath(), c.expected) << '"' << c.value << '"';
        EXPECT_EQ(zub::CDirCom::currentAppPath(), c.expected) << '"' << c.value << '"';
        EXPECT_EQ(zub::CToolUtil::GetApplicationFileName(), program_invocation_short_name);
    }
}

// The kernel appends " (deleted)" to the link of a removed program; the name
// stays the program's own.
TEST_F(ToolUtilTest, RemovedProgramKeepsItsName)
{
    TempDir dir;
    const std::string copy = dir.file("probe copy");
    std::filesystem::copy_file("/proc/self/exe", copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    const std::string out = dir.file("answer");
    // The copy removes itself, then writes three lines: the kernel's link, the directory and the
    // file name. The answers are read back once it has ended.
    const int status = ChildProcess::Run(
        copy, {copy},
        {"VEXIL_APP_DIR", "VEXIL_PROGRAM_PROBE_OUT=" + out, "VEXIL_PROGRAM_PROBE_SELF=" + copy},
        std::chrono::seconds(30));
    ASSERT_EQ(status, 0);
    const std::vector<std::string> answer = SplitLines(TempDir::read(out));
    ASSERT_EQ(answer.size(), 3u);
    // The later checks mean something only if the kernel really added its mark, so the test stops
    // here when it did not.
    ASSERT_EQ(answer[0], copy + " (deleted)") << "the kernel no longer marks removed programs";
    EXPECT_EQ(answer[1], dir.path());
    EXPECT_EQ(answer[2], "probe copy");
}

TEST(ProcessUtil, PidIsTheRunningProcesses)
{
    zub::IProcessUtil* process = zub::GetProcessUtil();
    ASSERT_NE(process, nullptr);
    // A second call must return the same object.
    EXPECT_EQ(process, zub::GetProcessUtil());
    EXPECT_EQ(process->GetCurrentPid(), static_cast<int32_t>(getpid()));
    // A child is another process, with its own id.
    const int status = ChildProcess::Fork(
        [] {
            return zub::GetProcessUtil()->GetCurrentPid() == static_cast<int32_t>(getpid()) ? 0 : 1;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(status, 0);
}

TEST(ProcessUtil, NameIsTheKernelsNameOfTheProcess)
{
    // The kernel keeps 15 bytes of the program's name.
    const std::string program = program_invocation_short_name;
    // A program called "process_info_test", for example, would be reported as "process_info_te".
    EXPECT_EQ(zub::GetProcessUtil()->GetProcessName(), program.substr(0, 15));

    // The kernel writes at most 16 bytes here, the terminating NUL included.
    char previous[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, previous), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "renamed-agent"), 0);
    const std::string renamed = zub::GetProcessUtil()->GetProcessName();
    // The name is put back before the check, so later tests see the old one whatever the outcome.
    prctl(PR_SET_NAME, previous);
    EXPECT_EQ(renamed, "renamed-agent");
}

TEST(AppError, BacktraceNamesTheCallersDemangled)
{
    const std::string trace = backtrace_probe::CaptureHere(1);
    const std::vector<std::string> frames = SplitLines(trace);
    ASSERT_GE(frames.size(), 3u) << trace;
    EXPECT_EQ(trace.back(), '\n');
    for (const std::string& frame : frames) {
        EXPECT_FALSE(frame.empty());
    }
    // The trace starts at the caller of CreateBackTrace.
    EXPECT_NE(frames[0].find("(backtrace_probe::CaptureHere"), std::string::npos) << trace;
    // The argument list shows that the name was demangled, and the offset into the function
    // follows it.
    EXPECT_NE(frames[0].find("(int)+0x"), std::string::npos) << trace;
    // The mangled form must be gone altogether; 15 is the length of the namespace's name, as the
    // C++ ABI writes it.
    EXPECT_EQ(trace.find("_ZN15backtrace_probe"), std::string::npos) << trace;
    // The test runner's frames below it.
    EXPECT_NE(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

TEST(AppError, BacktraceIsTheCallingThreads)
{
    std::string trace;
    std::thread thread(&backtrace_probe::CaptureOnOtherThread, &trace);
    // After the join the trace can be read without a lock, and it lives longer than the thread
    // that fills it.
    thread.join();
    EXPECT_NE(trace.find("backtrace_probe::CaptureOnOtherThread("), std::string::npos) << trace;
    // The test runner runs on the main thread, not on this one.
    EXPECT_EQ(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

// Runs each test once per time zone. Both ways tzset must follow the change of TZ, because
// localtime_r need not look at the variable again by itself.
class TimeUtilTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        m_had = tz != nullptr;
        m_tz = m_had ? tz : "";
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_had) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    bool m_had = false;
    std::string m_tz;
};

TEST_P(TimeUtilTest, FieldsAgreeWithLocalTime)
{
    // The tested call lies between two clock readings. If both fall on the same day of the month,
    // its date must be that day; if midnight came between them, either date could be right and the
    // test is skipped.
    const time_t before = time(nullptr);
    const zub::CDataTime now = zub::CTimeUtil::GetCurrentDataTime();
    const time_t after = time(nullptr);
    struct tm first {};
    struct tm last {};
    localtime_r(&before, &first);
    localtime_r(&after, &last);
    if (first.tm_mday != last.tm_mday) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    // struct tm counts years from 1900 and months from 0, so 2024 is kept as 124 and January as 0.
    // Weekdays start at 0 for Sunday and need no shift.
    EXPECT_EQ(now.GetYear(), first.tm_year + 1900);
    EXPECT_EQ(now.GetMonth(), first.tm_mon + 1);
    EXPECT_EQ(now.GetDayOfMonth(), first.tm_mday);
    EXPECT_EQ(now.GetDayOfWeek(), first.tm_wday);
    EXPECT_GE(now.GetMonth(), 1);
    EXPECT_LE(now.GetMonth(), 12);
    EXPECT_GE(now.GetDayOfWeek(), 0);
    EXPECT_LE(now.GetDayOfWeek(), 6);
}

// UTC+14 to UTC-12: the local date of one moment differs across these.
INSTANTIATE_TEST_SUITE_P(Zones, TimeUtilTest,
                         ::testing::Values("UTC0", "AAA-14", "BBB+12", "CCC-5:30"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             // Test names may not hold signs or colons, so these are spelled out:
                             // "CCC-5:30" becomes "CCCminus5h30". The results must also differ
                             // from each other, as the names have to be unique.
                             std::string name;
                             for (const char* c = test.param; *c != '\0'; ++c) {
                                 name += *c == '-'   ? "minus"
                                         : *c == '+' ? "plus"
                                         : *c == ':' ? "h"
                                                     : std::string(1, *c);
                             }
                             return name;
                         });

}  // namespace
