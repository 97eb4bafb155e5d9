// Fakes of libvexilCommon: configuration object, thread monitor, HTTP client.
#include <string>

#include "FakeHost.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/HttpClient.h"
#include "vexilCommon/Monitor.h"
#include "vexilCommon/SingletonStorage.h"

// FakeHost::Reset fills the instance pointer and the count of these two singletons directly.
template class CSingleton<CConfig>;
template class CSingleton<CMonitor>;

namespace {

// The result and the text are independent: {true, ""} reports success and leaves the caller's
// string as it was.
bool Answer(const char* op, const FakeAnswer& answer, std::string& out)
{
    Fake().Record(op, {});
    if (!answer.text.empty()) {
        out = answer.text;
    }
    return answer.ok;
}

class FakeHttpClient : public IHttpClient {
public:
    bool HttpPost(const std::string& url, const std::string& body, std::string& response,
                  int timeoutMs, int keepAlive, int requireSuccess) override
    {
        // Recorded before the response is overwritten, so the last argument is what the caller
        // passed in.
        Fake().Record("HttpPost", {url, body, std::to_string(timeoutMs), std::to_string(keepAlive),
                                   std::to_string(requireSuccess), response});
        // Whatever the server says must not matter to the library.
        response = "<html>fake reply</html>";
        return Fake().httpResult;
    }
};

}  // namespace

// Empty because the answers live in FakeHost; defined here so that the type is complete for the
// constructor and destructor below.
struct CConfig::Impl {};

CConfig::CConfig() = default;
CConfig::~CConfig() = default;

bool CConfig::GetIdentityIp(std::string& ip) { return Answer("GetIdentityIp", Fake().identityIp, ip); }

bool CConfig::GetLocalIpList(std::vector<std::string>& list, int maxCount)
{
    // The limit is only recorded. A staged list longer than maxCount is still handed over whole,
    // and a refusal leaves the caller's list untouched.
    Fake().Record("GetLocalIpList", {std::to_string(maxCount)});
    if (!Fake().localIpListOk) {
        return false;
    }
    list = Fake().localIpList;
    return true;
}

bool CConfig::GetMachineUuid(std::string& uuid)
{
    return Answer("GetMachineUuid", Fake().machineUuid, uuid);
}

bool CConfig::GetSysInfo(std::string& info)
{
    Fake().Record("GetSysInfo", {});
    // Appends, where Answer replaces, so text already in the caller's string stays in front. An
    // empty staged text counts as failure.
    info += Fake().sysInfo;
    return !Fake().sysInfo.empty();
}

bool CConfig::GetClientVersion(std::string& version)
{
    return Answer("GetClientVersion", Fake().clientVersion, version);
}

bool CConfig::GetBuildUnixTime(std::string& unixTime)
{
    return Answer("GetBuildUnixTime", Fake().buildUnixTime, unixTime);
}

bool CConfig::GetBuildGitCommit(std::string& commit)
{
    return Answer("GetBuildGitCommit", Fake().buildGitCommit, commit);
}

struct CMonitor::Impl {};

CMonitor::CMonitor() = default;
CMonitor::~CMonitor() = default;

bool CMonitor::GetThreadsInfo(std::string& text, uint32_t* count)
{
    // The count is noted before it is overwritten, which shows the caller's starting value.
    Fake().Record("GetThreadsInfo",
                  {count == nullptr ? "null" : "count=" + std::to_string(*count)});
    text += Fake().threadsInfo;
    if (count != nullptr) {
        *count = Fake().threadCount;
    }
    return true;
}

IHttpClient* GetHttpInstance()
{
    // One client serves all callers and lives until the process ends, so they must not delete it.
    static FakeHttpClient client;
    return &client;
}
