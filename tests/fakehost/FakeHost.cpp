#include "FakeHost.h"

#include <time.h>

#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"

FakeHost& Fake()
{
    static FakeHost host;
    return host;
}

void FakeHost::Reset()
{
    identityIp = {};
    localIpListOk = true;
    localIpList.clear();
    machineUuid = {};
    sysInfo.clear();
    clientVersion = {};
    buildUnixTime = {};
    buildGitCommit = {};
    threadsInfo.clear();
    threadCount = 0;
    cipherRefuses = false;
    httpResult = true;
    currentAppPath.clear();
    appFileName = "vexil-agent";
    pid = 0;
    vexilUuid = "00000000-0000-4000-8000-00000000cafe";
    year = 2026;
    month = 12;
    dayOfMonth = 22;
    dayOfWeek = 2;

    delete CSingleton<CConfig>::m_pInstance;
    CSingleton<CConfig>::m_pInstance = configPresent ? new CConfig() : nullptr;
    CSingleton<CConfig>::m_nRef = configPresent ? 1 : 0;
    delete CSingleton<CMonitor>::m_pInstance;
    CSingleton<CMonitor>::m_pInstance = monitorPresent ? new CMonitor() : nullptr;
    CSingleton<CMonitor>::m_nRef = monitorPresent ? 1 : 0;

    ClearRecordings();
    UseRealClock();
}

void FakeHost::Record(const std::string& op, std::vector<std::string> args)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({op, std::move(args)});
}

void FakeHost::Log(int level, const char* source, int line, std::string message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.push_back({level, source != nullptr ? source : "", line, std::move(message)});
}

std::vector<FakeCall> FakeHost::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<FakeCall> FakeHost::CallsTo(const std::string& op) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<FakeCall> matching;
    for (const FakeCall& call : m_calls) {
        if (call.op == op) {
            matching.push_back(call);
        }
    }
    return matching;
}

size_t FakeHost::CountOf(const std::string& op) const { return CallsTo(op).size(); }

std::vector<FakeLogLine> FakeHost::LogLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

std::vector<std::string> FakeHost::LogMessages() const
{
    std::vector<std::string> messages;
    for (const FakeLogLine& line : LogLines()) {
        messages.push_back(line.message);
    }
    return messages;
}

void FakeHost::ClearRecordings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_log.clear();
}

void FakeHost::SetNow(int64_t seconds)
{
    m_now = seconds;
    m_fakeClock = true;
}

void FakeHost::UseRealClock() { m_fakeClock = false; }

// The library reads the gate clock with time(2); defining it in the test
// executable puts the test in charge of it.
extern "C" time_t time(time_t* out)
{
    time_t now;
    if (Fake().clockIsFake()) {
        now = static_cast<time_t>(Fake().now());
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}
