#include <stdlib.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "ProcessFigures.h"
#include "ReceivedReport.h"
#include "ReceiverProcess.h"
#include "ReportError.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/TimeUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPayloadKey = "L0ad!k3y";
constexpr int kThreads = 16;
constexpr int kRounds = 25;
// The daily send quota's grants a day.
constexpr size_t kDailyGrants = 24;
// The HTTP client pools at most 8 idle handles; each holds a socket pair of
// its own and at most 5 cached connections.
constexpr long kPooledFdBound = 8 * (2 + 5);

enum class Op { kError, kCrash, kKillSelf, kCachedKillSelf, kDump, kMemInfo, kSharedError };

const char* OpName(Op op)
{
    switch (op) {
        case Op::kError:
            return "error report";
        case Op::kCrash:
            return "crash report";
        case Op::kKillSelf:
            return "kill-self report";
        case Op::kCachedKillSelf:
            return "kill-self cache and replay";
        case Op::kDump:
            return "core dump upload";
        case Op::kMemInfo:
            return "memory map report";
        case Op::kSharedError:
            return "shared error text";
    }
    return "?";
}

// One call a thread made: what it sent, under which key the server's record
// names it, and what the call returned.
struct Call {
    Op op;
    std::string key;
    bool result = false;
    std::string dumpPath;
};

// Lets every thread start its calls at the same moment.
class StartLine {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_open.wait(lock, [this] { return m_go; });
    }
    void Open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_go = true;
        }
        m_open.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    bool m_go = false;
};

// The agent's memory watcher: called on the reporting threads at once.
class CountingMemWatch final : public IMemWatch {
public:
    bool CollectMemInfo(std::string& text) override
    {
        text = "\nwatch " + std::to_string(++m_calls) + "\n";
        return true;
    }
    size_t calls() const { return m_calls.load(); }

private:
    std::atomic<size_t> m_calls{0};
};

// What the server received, sorted by kind and by the key of each report.
struct Received {
    std::map<std::string, int> byKey;  // error, crash, kill-self and dump keys
    size_t lastLogs = 0;               // sent by successful replays
    size_t memoryMaps = 0;
    size_t sharedErrors = 0;
    std::vector<std::string> strays;  // bodies that are no report of ours
};

// The key is the caller's text up to the blank the record adds after it.
std::string UpToBlank(const std::string& text)
{
    return text.substr(0, text.find(' '));
}

void Classify(const rapidjson::Value& record, const std::string& sharedText, Received& into)
{
    const std::string type = StringMember(record, "type");
    if (type == "err_log") {
        const std::string text = StringMember(record, "logdata");
        if (record.HasMember("error_no") && record["error_no"].IsInt() &&
            record["error_no"].GetInt() == CReportError::ERRNO_LAST_LOG) {
            ++into.lastLogs;
        } else if (text == sharedText) {
            ++into.sharedErrors;
        } else {
            ++into.byKey[text];
        }
        return;
    }
    if (type == "clientcrash") {
        ++into.byKey[UpToBlank(StringMember(record, "crash_info"))];
        return;
    }
    if (type == "killself") {
        ++into.byKey[UpToBlank(StringMember(record, "kill_info"))];
        return;
    }
    if (type == "log" && StringMember(record, "file_type") == "core") {
        const std::string name = StringMember(record, "logfile");
        if (name == "smaps") {
            ++into.memoryMaps;
        } else {
            ++into.byKey[name.substr(name.rfind('_') + 1)];
        }
        return;
    }
    into.strays.push_back("record of type \"" + type + "\"");
}

// The server the reports go to, and what reached it.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual uint16_t port() const = 0;
    // What arrived: one entry per request the server took, the plain record
    // or, for what is no record, a stray.
    virtual Received Collect(const std::string& sharedText) const = 0;
    // Requests that reached the server, records or not.
    virtual size_t RequestCount() const = 0;
};

// The scripted peer in this process: the bodies exactly as the wire carried
// them, decrypted here.
class LoopbackSink final : public ReportSink {
public:
    uint16_t port() const override { return m_server.port(); }

    Received Collect(const std::string& sharedText) const override
    {
        Received received;
        for (const LoopbackServer::Request& request : m_server.requests()) {
            const rapidjson::Document record =
                ParseStrictJson(DecryptHex(EnvelopeDataOf(request.body), kPayloadKey));
            if (request.target != "/update" || record.HasParseError() || !record.IsObject()) {
                received.strays.push_back(request.target + " " + request.body.substr(0, 80));
                continue;
            }
            Classify(record, sharedText, received);
        }
        return received;
    }

    size_t RequestCount() const override { return m_server.requestCount(); }

private:
    LoopbackServer m_server;
};

// The report receiver, `vexil-report serve`, in a process of its own: what
// it journaled.
class ReceiverSink final : public ReportSink {
public:
    explicit ReceiverSink(const std::string& workDir) : m_receiver(workDir, kPayloadKey)
    {
        m_started = m_receiver.Start();
    }

    bool started() const { return m_started; }
    uint16_t port() const override { return static_cast<uint16_t>(m_receiver.port()); }

    Received Collect(const std::string& sharedText) const override
    {
        Received received;
        for (const rapidjson::Document& line : ReadJournal(m_receiver.journalPath())) {
            if (!line.IsObject() || !line.HasMember("record") || !line["record"].IsObject()) {
                received.strays.push_back("journal line without a record");
                continue;
            }
            Classify(line["record"], sharedText, received);
        }
        return received;
    }

    // The receiver journals every report it accepts; a post it refused made
    // its call fail, which the test reports on its own.
    size_t RequestCount() const override { return ReadJournal(m_receiver.journalPath()).size(); }

private:
    ReceiverProcess m_receiver;
    bool m_started = false;
};

struct SinkCase {
    const char* name;
    bool receiver;
};

void PrintTo(const SinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReportLoadTest : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override
    {
        ::setenv("VEXIL_APP_DIR", m_appDir.path().c_str(), 1);
        ::unsetenv("VEXIL_REPORT_CONF");
        ::unsetenv("VEXIL_AGENT_CONF");
        // Today's agent log, for the last-log report that follows a replay.
        std::string log;
        for (int i = 0; log.size() < 0x5000; ++i) {
            log += "agent log line " + std::to_string(i) + "\n";
        }
        const int32_t weekday = zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek();
        m_appDir.write("data/data." + std::to_string(weekday), log);
        // What the agent sets up before its threads report.
        if (CSingleton<CConfig>::GetInstance() == nullptr) {
            CSingleton<CConfig>::NewInstance();
        }
        if (CSingleton<CMonitor>::GetInstance() == nullptr) {
            CSingleton<CMonitor>::NewInstance();
        }
        CReportError::SetMemWatch(&m_watch);
    }

    void TearDown() override
    {
        CReportError::SetMemWatch(nullptr);
        ::unsetenv("VEXIL_APP_DIR");
    }

    void UseServerPort(uint16_t port) const
    {
        m_appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(port) +
                                               "\npayload_key = " + kPayloadKey + "\n");
    }

    // The calls of one thread: a mix of every kind, a different one each
    // round. Kill-self caching and replay need a cache file to themselves,
    // so only threads 0 and 1 do it, each with its own file.
    std::vector<Call> RunThread(int thread, StartLine& start) const
    {
        std::vector<Call> calls;
        start.Wait();
        for (int round = 0; round < kRounds; ++round) {
            const std::string tag = "t" + std::to_string(thread) + "-r" + std::to_string(round);
            Call call;
            switch ((thread + round) % 5) {
                case 0:
                    call.op = Op::kError;
                    call.key = "load-error-" + tag;
                    call.result = CReportError::SendErrInfo(
                        call.key, static_cast<CReportError::_enErrNo>(100 + thread));
                    break;
                case 1:
                    call.op = Op::kCrash;
                    call.key = "load-crash-" + tag;
                    call.result =
                        CReportError::SendCrashInfo(call.key, "#0 load\n#1 main\n", round % 2 == 0);
                    break;
                case 2:
                    call.op = Op::kKillSelf;
                    call.key = "load-kill-" + tag;
                    call.result = CReportError::SendKillSelfInfo(
                        call.key, static_cast<CReportError::_enKillSelf>(thread));
                    break;
                case 3:
                    call.op = Op::kDump;
                    call.key = "load-dump-" + tag + ".core";
                    call.dumpPath =
                        m_appDir.write(call.key, "dump of " + tag + std::string(3000, 'd'));
                    call.result = CReportError::SendDumpFile(call.dumpPath, "loadapp");
                    break;
                default:
                    if (thread < 2) {
                        call.op = Op::kCachedKillSelf;
                        call.key = "load-cached-" + tag;
                        const std::string path = CReportError::GetKillSelfCacheFilePath(
                            thread == 0 ? "korvalinmonitor" : "loadagent");
                        call.result =
                            CReportError::CacheKillSelfInfo(
                                path, call.key, static_cast<CReportError::_enKillSelf>(round)) &&
                            CReportError::ReportCachedKillSelfInfo(path);
                    } else {
                        call.op = Op::kMemInfo;
                        bool nscdHostsSeen = true;
                        CReportError::SendMemInfo(nscdHostsSeen);
                        call.result = true;  // the memory map report tells nothing
                    }
                    break;
            }
            calls.push_back(std::move(call));
        }
        return calls;
    }

    // Every thread at once, to completion; their calls in thread order.
    std::vector<Call> RunAll(const std::function<std::vector<Call>(int, StartLine&)>& body)
    {
        StartLine start;
        std::vector<std::vector<Call>> perThread(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { perThread[t] = body(t, start); });
        }
        start.Open();
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::vector<Call> all;
        for (auto& calls : perThread) {
            all.insert(all.end(), calls.begin(), calls.end());
        }
        return all;
    }

    std::unique_ptr<ReportSink> MakeSink() const
    {
        if (!GetParam().receiver) {
            return std::make_unique<LoopbackSink>();
        }
        auto receiver = std::make_unique<ReceiverSink>(m_workDir.path());
        if (!receiver->started()) {
            return nullptr;
        }
        return receiver;
    }

    TempDir m_appDir;
    TempDir m_workDir;  // the receiver's settings and output
    CountingMemWatch m_watch;
};

TEST_P(ReportLoadTest, MixedReportsFromSixteenThreadsAllArriveOnce)
{
    {
        // One post first, so that the client's lazy set-up is not counted;
        // to a server that closes, so that no connection stays.
        LoopbackServer::Script closing;
        closing.keepAlive = false;
        LoopbackServer warm(closing);
        UseServerPort(warm.port());
        ASSERT_TRUE(
            CReportError::SendErrInfo("load-warm-up", static_cast<CReportError::_enErrNo>(1)));
    }
    const long fdsBefore = OpenFdCount();
    std::unique_ptr<ReportSink> server = MakeSink();
    ASSERT_TRUE(server) << "no server to report to";
    UseServerPort(server->port());

    const std::vector<Call> calls =
        RunAll([this](int thread, StartLine& start) { return RunThread(thread, start); });

    // The same text from every thread at once: the gate is not atomic, so it
    // may pass more than once, but never more often than it was sent, and
    // once the text is posted the next call is suppressed.
    const std::string shared = "load-shared-text";
    const std::vector<Call> sharedCalls = RunAll([&shared](int, StartLine& start) {
        start.Wait();
        Call call;
        call.op = Op::kSharedError;
        call.key = shared;
        call.result = CReportError::SendErrInfo(shared, static_cast<CReportError::_enErrNo>(7));
        return std::vector<Call>{call};
    });
    const size_t requestsAfterLoad = server->RequestCount();
    EXPECT_TRUE(CReportError::SendErrInfo(shared, static_cast<CReportError::_enErrNo>(7)));
    EXPECT_EQ(server->RequestCount(), requestsAfterLoad)
        << "the gate let the shared text through again right after it was posted";
    EXPECT_FALSE(IsReportError(shared));

    std::vector<Call> all = calls;
    all.insert(all.end(), sharedCalls.begin(), sharedCalls.end());
    std::set<std::string> sentKeys;
    size_t quotaCalls = 0;
    size_t replaysDone = 0;
    size_t dumpCalls = 0;
    for (const Call& call : all) {
        EXPECT_TRUE(call.result) << OpName(call.op) << " " << call.key
                                 << " failed against a server that answers every post";
        if (!call.key.empty()) {
            sentKeys.insert(call.key);
        }
        if (call.op == Op::kDump || call.op == Op::kMemInfo) {
            ++quotaCalls;
        }
        if (call.op == Op::kDump) {
            ++dumpCalls;
        }
        if (call.op == Op::kCachedKillSelf && call.result) {
            ++replaysDone;
        }
    }

    const Received received = server->Collect(shared);
    RecordProperty("calls", static_cast<int>(all.size()));
    RecordProperty("calls_true",
                   static_cast<int>(std::count_if(all.begin(), all.end(),
                                                  [](const Call& c) { return c.result; })));
    RecordProperty("reports_received", static_cast<int>(server->RequestCount()));
    EXPECT_TRUE(received.strays.empty())
        << received.strays.size()
        << " requests carry no report of ours, the first: " << received.strays.front();
    for (const auto& [key, count] : received.byKey) {
        EXPECT_EQ(sentKeys.count(key), 1u) << "a report arrived that no call sent: " << key;
        EXPECT_EQ(count, 1) << key << " arrived " << count << " times";
    }

    size_t dumpsReceived = 0;
    for (const Call& call : all) {
        const auto found = received.byKey.find(call.key);
        const bool arrived = found != received.byKey.end();
        switch (call.op) {
            case Op::kError:
            case Op::kCrash:
            case Op::kKillSelf:
            case Op::kCachedKillSelf:
                if (call.result) {
                    EXPECT_TRUE(arrived)
                        << OpName(call.op) << " " << call.key << " returned true but never arrived";
                }
                break;
            case Op::kDump:
                // True: posted, or discarded with the day's quota spent.
                EXPECT_NE(TempDir::exists(call.dumpPath), call.result)
                    << call.dumpPath << (call.result ? " stayed after " : " went after ")
                    << "the call returned " << call.result;
                if (arrived) {
                    ++dumpsReceived;
                    EXPECT_TRUE(call.result) << call.key << " arrived but the call failed";
                }
                break;
            case Op::kMemInfo:
            case Op::kSharedError:
                break;
        }
    }

    // The quota takes no lock, so concurrent callers may share a count and be
    // granted past 24; but a refusal needs 24 grants before it, and each
    // grant posts here.
    const size_t fileReports = dumpsReceived + received.memoryMaps;
    RecordProperty("quota_calls", static_cast<int>(quotaCalls));
    RecordProperty("file_reports_received", static_cast<int>(fileReports));
    EXPECT_GE(fileReports, std::min(quotaCalls, kDailyGrants))
        << "the quota refused before it had granted " << kDailyGrants;
    EXPECT_LE(fileReports, quotaCalls);
    EXPECT_LE(dumpsReceived, dumpCalls);
    EXPECT_EQ(m_watch.calls(), received.memoryMaps)
        << "the memory watcher ran for a memory map that was not posted, or the reverse";

    EXPECT_GE(received.sharedErrors, 1u) << "the shared text never passed the gate";
    EXPECT_LE(received.sharedErrors, sharedCalls.size());
    EXPECT_LE(received.lastLogs, replaysDone) << "more last-log reports than successful replays";
    EXPECT_EQ(server->RequestCount(), received.byKey.size() + received.lastLogs +
                                          received.memoryMaps + received.sharedErrors +
                                          received.strays.size());

    server.reset();
    const long fdsAfter = OpenFdCount();
    RecordProperty("fds_before", static_cast<int>(fdsBefore));
    RecordProperty("fds_after", static_cast<int>(fdsAfter));
    EXPECT_LE(fdsAfter - fdsBefore, kPooledFdBound)
        << "connections kept beyond what the client's pool holds";
}

const SinkCase kSinks[] = {
    {"ReportReceiver", true},
    {"LoopbackPeer", false},
};

std::string SinkName(const ::testing::TestParamInfo<SinkCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Servers, ReportLoadTest, ::testing::ValuesIn(kSinks), SinkName);

}  // namespace
