#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReportError.h"
#include "StandInApp.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"

namespace {

using namespace std::chrono_literals;

// AddressSanitizer's and ThreadSanitizer's own allocators take locks that
// they do not hold across fork() (GCC 12's runtime): a child forked while a
// thread of the parent allocates hangs inside the sanitizer, whatever the
// code under test does. The test means nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

constexpr int kForks = 200;
constexpr int kReportingThreads = 8;
// Children run a few at a time, so that the hung ones cost a few alarms in
// all rather than one each.
constexpr size_t kChildrenAtOnce = 8;
// A child's reports take well under a second; one that is still running
// after this long waits for a lock that nobody in it will ever release.
constexpr unsigned kChildAlarmSeconds = 20;
constexpr auto kChildWaitBound = std::chrono::seconds(kChildAlarmSeconds + 15);

// Bits of a child's exit status: which report failed.
enum ChildFailure : int {
    kErrorFailed = 1 << 0,
    kCrashFailed = 1 << 1,
    kDumpFailed = 1 << 2,
    kKillSelfFailed = 1 << 3,
    kCacheFailed = 1 << 4,
    kReplayFailed = 1 << 5,
};

// The body of a forked child: one report of each kind, in an application
// directory of its own (its own daily quota, so that the file reports are
// sent, and its own settings file). Only the forking thread exists here.
int ReportOnceOfEachKind(const std::string& appDir, int number)
{
    ::alarm(kChildAlarmSeconds);
    ::setenv("VEXIL_APP_DIR", appDir.c_str(), 1);
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(number);
    int failures = 0;
    if (!CReportError::SendErrInfo("forked child error " + tag, CReportError::_enErrNo(7))) {
        failures |= kErrorFailed;
    }
    if (!CReportError::SendCrashInfo("forked child crash " + tag, "#0 child\n", true)) {
        failures |= kCrashFailed;
    }
    (void)CReportError::SendLastLog(1024);
    if (!CReportError::SendDumpFile(appDir + "/core.child", "fork-child")) {
        failures |= kDumpFailed;
    }
    bool nscdHostsSeen = false;
    CReportError::SendMemInfo(nscdHostsSeen);
    if (!CReportError::SendKillSelfInfo("forked child ends " + tag, CReportError::_enKillSelf(3))) {
        failures |= kKillSelfFailed;
    }
    const std::string cachePath = CReportError::GetKillSelfCacheFilePath("fork-child");
    if (!CReportError::CacheKillSelfInfo(cachePath, "forked child cached " + tag,
                                         CReportError::_enKillSelf(4))) {
        failures |= kCacheFailed;
    }
    if (!CReportError::ReportCachedKillSelfInfo(cachePath)) {
        failures |= kReplayFailed;
    }
    return failures;
}

struct ChildOutcome {
    int hung = 0;    // ended by its alarm, or still there at the bound
    int failed = 0;  // exited with a failed report
    int other = 0;   // died of another signal
    int succeeded = 0;
};

struct RunningChild {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
};

// Reaps one child within its bound and counts how it ended.
void Reap(const RunningChild& child, ChildOutcome& outcome)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            break;
        }
        if (done < 0) {
            ++outcome.other;
            return;
        }
        if (std::chrono::steady_clock::now() >= child.deadline) {
            ::kill(child.pid, SIGKILL);
            (void)::waitpid(child.pid, &status, 0);
            ++outcome.hung;
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGALRM) {
            ++outcome.hung;
        } else {
            ++outcome.other;
        }
        return;
    }
    if (WEXITSTATUS(status) != 0) {
        ++outcome.failed;
        return;
    }
    ++outcome.succeeded;
}

class ForkSafetyTest : public StandInApp {
protected:
    static void SetUpTestSuite()
    {
        // The agent creates its configuration object before reports run.
        if (CSingleton<CConfig>::GetInstance() == nullptr) {
            CSingleton<CConfig>::NewInstance();
        }
    }

    // A fresh application directory for one child, with the same settings.
    std::string ChildAppDir(int number)
    {
        const std::string dir = m_children.file("child-" + std::to_string(number));
        m_children.write("child-" + std::to_string(number) + "/conf/report.conf",
                         "server = 127.0.0.1:" + std::to_string(server().port()) +
                             "\npayload_key = " + kPayloadKey + "\n");
        m_children.write("child-" + std::to_string(number) + "/core.child", std::string(4096, 'c'));
        return dir;
    }

private:
    TempDir m_children;
};

// Threads of the parent report without pause (every lock of the library and
// of the host taken again and again) while the process forks: a child forked
// while another thread held a lock must still get each of its reports through.
TEST_F(ForkSafetyTest, ChildForkedWhileThreadsReportGetsEveryReportThrough)
{
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> parentReports{0};
    const auto loopEnd = std::chrono::steady_clock::now() + 10min;
    std::vector<std::thread> threads;
    // Half of the threads post reports; the other half build them without
    // posting, so that the locks are held for much of the time.
    for (int t = 0; t < kReportingThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string cachePath = CReportError::GetKillSelfCacheFilePath("parent");
            for (uint64_t i = 0; !stop.load() && std::chrono::steady_clock::now() < loopEnd; ++i) {
                const std::string text = "parent " + std::to_string(t) + " " + std::to_string(i);
                if (t % 2 == 0) {
                    (void)CReportError::SendErrInfo(text, CReportError::_enErrNo(1));
                    // A repeat is suppressed and logged: the logger's lock too.
                    (void)CReportError::SendErrInfo(text, CReportError::_enErrNo(1));
                    (void)CReportError::SendCrashInfo("parent crash", "#0 parent\n", true);
                    (void)CReportError::SendKillSelfInfo("parent kill-self",
                                                         CReportError::_enKillSelf(2));
                } else {
                    std::string out;
                    (void)CReportError::EncryptPostBuffer(text, out);
                    (void)CReportError::BuildKillSelfPostBuffer(text, CReportError::_enKillSelf(2),
                                                                "parent", "1.0", "", out);
                    (void)CReportError::GetSendBuffer(text, "parent.txt");
                    (void)IsReportError(text);
                    SetReportError(text);
                    // Suppressed as a repeat and logged: the logger and the
                    // local time conversion, without a post.
                    (void)CReportError::SendErrInfo(text, CReportError::_enErrNo(1));
                    if (t == 1) {
                        (void)CReportError::CacheKillSelfInfo(cachePath, text,
                                                              CReportError::_enKillSelf(2));
                    }
                }
                parentReports.fetch_add(1);
            }
        });
    }
    // The threads are under way before the first fork.
    const auto startBound = std::chrono::steady_clock::now() + 60s;
    while (parentReports.load() < kReportingThreads &&
           std::chrono::steady_clock::now() < startBound) {
        std::this_thread::sleep_for(1ms);
    }

    ChildOutcome outcome;
    std::vector<RunningChild> running;
    for (int n = 0; n < kForks; ++n) {
        const std::string appDir = ChildAppDir(n);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(ReportOnceOfEachKind(appDir, n));
        }
        ASSERT_GT(pid, 0) << "fork " << n;
        running.push_back({pid, std::chrono::steady_clock::now() + kChildWaitBound});
        if (running.size() >= kChildrenAtOnce) {
            Reap(running.front(), outcome);
            running.erase(running.begin());
        }
    }
    for (const RunningChild& child : running) {
        Reap(child, outcome);
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(outcome.hung, 0) << "children that hung in a lock, of " << kForks;
    EXPECT_EQ(outcome.failed, 0) << "children with a failed report";
    EXPECT_EQ(outcome.other, 0) << "children that died otherwise";
    EXPECT_EQ(outcome.succeeded, kForks);
    EXPECT_GT(parentReports.load(), static_cast<uint64_t>(kReportingThreads));
}

}  // namespace
