#include <cstdio>
#include <limits>

#include "ReportError.h"
#include "ToolCommands.h"
#include "ToolHelp.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/ToolUtil.h"

namespace agent {

namespace {

int Usage()
{
    PrintToolUsageLine("send", stderr);
    return kExitUsage;
}

bool ParseInt64(const std::string& text, int64_t& value)
{
    if (text.empty()) {
        return false;
    }
    size_t used = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (...) {
        return false;
    }
    return used == text.size();
}

bool ParseInt32(const std::string& text, int32_t& value)
{
    int64_t wide = 0;
    if (!ParseInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

// "--flag N TEXT": the number and the text.
bool ParseNumberedText(const std::vector<std::string>& args, const char* flag, int32_t& number,
                       std::string& text)
{
    if (args.size() != 4 || args[1] != flag || !ParseInt32(args[2], number)) {
        return false;
    }
    text = args[3];
    return true;
}

int Result(const char* what, bool ok)
{
    std::printf("%s: %s\n", what, ok ? "true" : "false");
    std::fflush(stdout);
    return ok ? kExitOk : kExitFailed;
}

// The agent creates these before it reports anything; so does the tool.
void CreateAgentObjects()
{
    (void)CSingleton<CConfig>::NewInstance();
    (void)CSingleton<CMonitor>::NewInstance();
}

}  // namespace

int RunSend(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return Usage();
    }
    const std::string& kind = args[0];
    int32_t number = 0;
    std::string text;

    if (kind == "error") {
        if (!ParseNumberedText(args, "--errno", number, text)) {
            return Usage();
        }
        CreateAgentObjects();
        return Result("error",
                      CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(number)));
    }
    if (kind == "crash") {
        const bool hostInfo = args.size() == 4 && args[1] == "--host-info";
        if (args.size() != 3 && !hostInfo) {
            return Usage();
        }
        CreateAgentObjects();
        const size_t first = hostInfo ? 2 : 1;
        return Result("crash", CReportError::SendCrashInfo(args[first], args[first + 1], hostInfo));
    }
    if (kind == "lastlog") {
        int64_t bytes = 0;
        if (args.size() != 2 || !ParseInt64(args[1], bytes)) {
            return Usage();
        }
        CreateAgentObjects();
        return Result("lastlog", CReportError::SendLastLog(static_cast<long>(bytes)));
    }
    if (kind == "killself" || kind == "cache-killself") {
        if (!ParseNumberedText(args, "--reason", number, text)) {
            return Usage();
        }
        CreateAgentObjects();
        const auto reason = static_cast<CReportError::_enKillSelf>(number);
        if (kind == "killself") {
            return Result("killself", CReportError::SendKillSelfInfo(text, reason));
        }
        const std::string path =
            CReportError::GetKillSelfCacheFilePath(zub::CToolUtil::GetApplicationFileName());
        std::printf("cache file: %s\n", path.c_str());
        return Result("cache-killself", CReportError::CacheKillSelfInfo(path, text, reason));
    }
    if (kind == "replay-killself") {
        if (args.size() > 2) {
            return Usage();
        }
        CreateAgentObjects();
        const std::string path =
            args.size() == 2
                ? args[1]
                : CReportError::GetKillSelfCacheFilePath(zub::CToolUtil::GetApplicationFileName());
        std::printf("cache file: %s\n", path.c_str());
        return Result("replay-killself", CReportError::ReportCachedKillSelfInfo(path));
    }
    if (kind == "dump") {
        if (args.size() != 2 && args.size() != 3) {
            return Usage();
        }
        CreateAgentObjects();
        return Result("dump", CReportError::SendDumpFile(args[1], args.size() == 3 ? args[2] : ""));
    }
    if (kind == "meminfo") {
        if (args.size() != 1) {
            return Usage();
        }
        CreateAgentObjects();
        bool nscdHostsSeen = false;
        CReportError::SendMemInfo(nscdHostsSeen);
        std::printf("meminfo: called; nscd hosts file mapped: %s\n",
                    nscdHostsSeen ? "true" : "false");
        std::fflush(stdout);
        return kExitOk;
    }
    std::fprintf(stderr, "vexil-agent-tool send: unknown kind \"%s\"\n", kind.c_str());
    return Usage();
}

}  // namespace agent
