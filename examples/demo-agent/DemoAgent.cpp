// A small agent process that reports its troubles through libvexilError: it
// sets up what every agent process sets up first, then sends each kind of
// report once. Its application directory is VEXIL_APP_DIR, whose
// conf/report.conf names the report server and the payload key.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "CoreDump.h"
#include "ReportError.h"
#include "ServerOutage.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/LogMessage.h"
#include "zubUtil/ToolUtil.h"

namespace {

// The agent's kill-self reasons and error numbers, as its own headers would
// name them.
const auto kReasonWatchdog = static_cast<CReportError::_enKillSelf>(3);
const auto kReasonUpgrade = static_cast<CReportError::_enKillSelf>(5);
const auto kErrConfigUnreadable = static_cast<CReportError::_enErrNo>(17);

// Far less than WriteSomeLog produces: 400 messages of at least 57 characters come to more than
// 22,000 bytes.
constexpr long kLastLogBytes = 4096;
constexpr int kLogLines = 400;

// Adds the agent's own view of its memory to the memory map report.
class AgentMemWatch : public IMemWatch {
public:
    // Replaces text rather than adding to it. The two numbers are counts of pages, not bytes, and
    // stay 0 if statm cannot be read; the result is true even then.
    bool CollectMemInfo(std::string& text) override
    {
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        long resident = 0;
        statm >> pages >> resident;
        text = "demo-agent memory: " + std::to_string(pages) + " pages mapped, " +
               std::to_string(resident) + " resident\n";
        return true;
    }
};

// Raised only by Step; main turns it into the exit status.
int g_failures = 0;

// Flushes after each line, so that the steps already done are visible even if a later one ends the
// process.
void Step(const char* what, bool ok, const std::string& detail = "")
{
    std::printf("  %-44s %s%s%s\n", what, ok ? "ok" : "FAILED", detail.empty() ? "" : "  ",
                detail.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Gives 0 for a file that cannot be examined, the same as for an empty one.
unsigned long long FileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

void WriteSomeLog()
{
    zub::CLogMessage* logger = zub::CLogMessage::GetInstance();
    for (int i = 0; i < kLogLines; ++i) {
        logger->log(zub::ZUB_LOG_INFO, "DemoAgent", __LINE__,
                    "worker %d: scanned %d files, %d quarantined, queue depth %d", i % 8,
                    100 + i * 7, i % 5 == 0 ? 1 : 0, i % 13);
    }
}

// A failed dump counts as one failed step and skips the upload, which would have no file to send.
void SendCoreDump()
{
    const std::string directory = zub::CToolUtil::GetApplicationDirPath();
    std::string path;
    std::string error;
    if (!DumpChildCore(directory, path, error)) {
        Step("core dump of a child process (gcore)", false, error);
        return;
    }
    // Taken before the upload, because a successful one is expected to remove the file.
    const unsigned long long size = FileSize(path);
    std::printf("  core dump: %s (%llu bytes)\n", path.c_str(), size);
    Step("core dump upload", CReportError::SendDumpFile(path, "demo-agent"));
    const bool removed = !FileExists(path);
    Step("core dump removed after upload", removed);
    if (!removed) {
        ::unlink(path.c_str());  // the library keeps a dump it could not send
    }
}

// Takes one cached report through both outcomes: a replay that fails must leave the cache file for
// another try, and one that succeeds must remove it. The steps depend on each other, so when the
// outage cannot be set up or ended the rest is skipped.
void CacheAndReplayKillSelf()
{
    const std::string cachePath =
        CReportError::GetKillSelfCacheFilePath(zub::CToolUtil::GetApplicationFileName());
    Step("kill-self report cached",
         CReportError::CacheKillSelfInfo(cachePath, "demo: restarting for an upgrade",
                                         kReasonUpgrade),
         cachePath);

    // An override that is set but empty counts as not set, and the file under the application
    // directory is used.
    const char* confOverride = ::getenv("VEXIL_REPORT_CONF");
    ServerOutage outage(confOverride != nullptr && *confOverride != '\0'
                            ? confOverride
                            : zub::CToolUtil::GetApplicationDirPath() + "/conf/report.conf");
    std::string error;
    if (!outage.Begin(error)) {
        Step("report server made unreachable", false, error);
        return;
    }
    // Negated: here a replay that returns false is the pass.
    Step("replay while the server is unreachable fails",
         !CReportError::ReportCachedKillSelfInfo(cachePath));
    Step("cache file kept for a later replay", FileExists(cachePath));
    // Ended explicitly rather than left to the destructor, because the next replay needs the
    // server back and a failed restore should be reported.
    if (!outage.End(error)) {
        Step("report server restored", false, error);
        return;
    }
    Step("replay with the server back", CReportError::ReportCachedKillSelfInfo(cachePath));
    Step("cache file removed after the replay", !FileExists(cachePath));
}

}  // namespace

int main()
{
    // Every agent process creates its configuration object and thread
    // monitor before anything reports, and registers its memory watcher.
    (void)CSingleton<CConfig>::NewInstance();
    (void)CSingleton<CMonitor>::NewInstance();
    // The library is given a pointer to this local object, so it is unregistered again before main
    // returns.
    AgentMemWatch memWatch;
    CReportError::SetMemWatch(&memWatch);

    std::printf("demo-agent: application directory %s\n",
                zub::CToolUtil::GetApplicationDirPath().c_str());
    // Comes before the last-log report, so that there are fresh lines in the log to send.
    WriteSomeLog();

    Step("error report",
         CReportError::SendErrInfo("demo: cannot read /etc/demo/rules.conf", kErrConfigUnreadable));
    Step("last-log report", CReportError::SendLastLog(kLastLogBytes));
    Step("crash report with host information",
         CReportError::SendCrashInfo(
             "demo: SIGSEGV in scanner thread",
             "#0 0x00005555 in Scanner::Run()\n#1 0x00007fff in start_thread\n", true));
    Step("kill-self report sent at once",
         CReportError::SendKillSelfInfo("demo: watchdog expired", kReasonWatchdog));
    SendCoreDump();

    bool nscdHostsSeen = false;
    CReportError::SendMemInfo(nscdHostsSeen);
    // Passes true whatever SendMemInfo did, so this step cannot count as a failure; its detail
    // shows the flag the call filled in.
    Step("memory map report", true,
         std::string("nscd hosts file mapped: ") + (nscdHostsSeen ? "yes" : "no"));

    CacheAndReplayKillSelf();

    CReportError::SetMemWatch(nullptr);
    std::printf("demo-agent: %s\n", g_failures == 0 ? "every report sent" : "some reports failed");
    // Any failed step makes the exit status 1, so a script can tell without reading the output.
    return g_failures == 0 ? 0 : 1;
}
