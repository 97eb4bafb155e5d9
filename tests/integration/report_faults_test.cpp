#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ClosedPort.h"
#include "LoopbackServer.h"
#include "ProcessFigures.h"
#include "ReceivedReport.h"
#include "ReportError.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/HttpClient.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Behaviour = LoopbackServer::Behaviour;
using Clock = std::chrono::steady_clock;

constexpr const char* kPayloadKey = "Fl7#kq2W";

// How long a server that gives up waits before it resets the connection;
// what stands in for the library's own 30 s and 300 s time-outs.
constexpr milliseconds kHangUp = 1500ms;
// Room for building a large report, a loaded machine and the sanitizers.
constexpr milliseconds kMargin = 5000ms;

// Sizes near what each report kind can carry: error and crash texts of 7 MiB
// give a body of about 14 MiB (the hex doubles the cipher text), a kill-self
// cache holds less than 1 MiB of hex, and 5.6 MB of incompressible dump give
// a body just under the dump upload's 15 MiB limit.
constexpr size_t kLargeText = 7u << 20;
constexpr size_t kLargeKillInfo = 400000;
constexpr size_t kLargeDump = 5600000;
constexpr size_t kSmallDump = 4096;

// libcurl keeps at most five connections in a handle's cache, dead ones too
// until it next looks at them; sequential posts use one pooled handle.
constexpr long kIdleConnectionBound = 5;

std::string Incompressible(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed | 1u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

bool SigpipeIsDefault()
{
    struct sigaction current {};
    sigset_t blocked;
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
           ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked) == 0 &&
           sigismember(&blocked, SIGPIPE) == 0;
}

enum class Kind { kError, kCrash, kKillSelfReplay, kCoreDump };

struct KindCase {
    Kind kind;
    const char* name;
};

const KindCase kKinds[] = {
    {Kind::kError, "ErrorReport"},
    {Kind::kCrash, "CrashReport"},
    {Kind::kKillSelfReplay, "KillSelfReplay"},
    {Kind::kCoreDump, "CoreDumpUpload"},
};

struct FaultCase {
    const char* name;
    bool portClosed;
    LoopbackServer::Script script;
    bool largeBody;
    // The exchange completes with a 2xx status: the call succeeds.
    bool delivered;
    // The server reads whole requests, so it holds what was posted.
    bool recorded;
    milliseconds atLeast;
    milliseconds atMost;
};

// Short names in test listings and failure messages.
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Servers that answer close the connection after it, so that the client
// keeps no idle connection and the descriptor count can be compared exactly.
LoopbackServer::Script Answering(int status)
{
    LoopbackServer::Script script;
    script.status = status;
    script.keepAlive = false;
    return script;
}

LoopbackServer::Script Doing(Behaviour behaviour)
{
    LoopbackServer::Script script;
    script.behaviour = behaviour;
    script.keepAlive = false;
    script.hangUpAfter = kHangUp;
    script.closeAfterBytes = 64 * 1024;
    return script;
}

LoopbackServer::Script ClosingAfter(Behaviour behaviour, size_t bytes)
{
    LoopbackServer::Script script = Doing(behaviour);
    script.closeAfterBytes = bytes;
    return script;
}

LoopbackServer::Script Slowly(int status)
{
    LoopbackServer::Script script = Answering(status);
    script.behaviour = Behaviour::kSlowRespond;
    script.byteDelay = 10ms;
    return script;
}

std::vector<FaultCase> FaultCases()
{
    return {
        {"PortClosed", true, {}, false, false, false, 0ms, kMargin},
        {"Status500", false, Answering(500), false, false, true, 0ms, kMargin},
        {"Status404", false, Answering(404), false, false, true, 0ms, kMargin},
        {"Redirect301", false, Doing(Behaviour::kRedirect), false, false, true, 0ms, kMargin},
        {"NeverAnswers", false, Doing(Behaviour::kNeverAnswer), false, false, true, kHangUp,
         kHangUp + kMargin},
        // About 90 bytes of answer at 10 ms a byte: slow, but inside the time-out.
        {"AnswersByteByByte", false, Slowly(200), false, true, true, 500ms, 2 * kMargin},
        {"Answers503ByteByByte", false, Slowly(503), false, false, true, 500ms, kMargin},
        {"ClosesInTheRequestHead", false, ClosingAfter(Behaviour::kCloseAfterBytes, 40), false,
         false, false, 0ms, kMargin},
        {"ClosesMidRequest", false, Doing(Behaviour::kCloseAfterBytes), true, false, false, 0ms,
         kMargin},
        {"ResetsMidRequest", false, Doing(Behaviour::kResetAfterBytes), true, false, false, 0ms,
         kMargin},
        {"NeverReadsTheBody", false, Doing(Behaviour::kNeverReadBody), true, false, false, kHangUp,
         kHangUp + kMargin},
        {"SendsAnEndlessResponse", false, Doing(Behaviour::kEndlessResponse), false, false, true,
         kHangUp, kHangUp + kMargin},
    };
}

// What one call sends and what it leaves behind for the checks.
struct Prepared {
    std::string text;         // the caller's text, as the record carries it
    std::string sentinel;     // the error text the gate held before the call
    std::string keptPath;     // the kill-self cache file or the dump
    std::string keptContent;  // its content before the call
};

// The process-wide part is set up once: SIGPIPE at its default, so that a
// write to a closed connection would end the test; the configuration object,
// which the agent creates before it reports.
class FaultEnvironment {
public:
    static void SetUp()
    {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        ::unsetenv("VEXIL_REPORT_CONF");
        ::unsetenv("VEXIL_AGENT_CONF");
        if (CSingleton<CConfig>::GetInstance() == nullptr) {
            CSingleton<CConfig>::NewInstance();
        }
    }
};

// Every cell runs in an application directory of its own: its own report
// settings, kill-self cache, dump and daily quota.
class FaultCellBase {
protected:
    FaultCellBase() { ::setenv("VEXIL_APP_DIR", m_appDir.path().c_str(), 1); }
    ~FaultCellBase() { ::unsetenv("VEXIL_APP_DIR"); }

    void UseServerPort(uint16_t port) const
    {
        m_appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(port) +
                                               "\npayload_key = " + kPayloadKey + "\n");
    }

    Prepared Prepare(Kind kind, bool large, const std::string& tag) const
    {
        Prepared prepared;
        switch (kind) {
            case Kind::kError:
                prepared.text = "fault error " + tag;
                if (large) {
                    prepared.text += std::string(kLargeText, 'e');
                }
                prepared.sentinel = "gate sentinel " + tag;
                SetReportError(prepared.sentinel);
                break;
            case Kind::kCrash:
                prepared.text = "fault crash " + tag;
                if (large) {
                    prepared.text += std::string(kLargeText, 'c');
                }
                break;
            case Kind::kKillSelfReplay:
                prepared.text = "fault kill " + tag;
                if (large) {
                    prepared.text += std::string(kLargeKillInfo, 'k');
                }
                prepared.keptPath = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
                EXPECT_TRUE(CReportError::CacheKillSelfInfo(
                    prepared.keptPath, prepared.text, static_cast<CReportError::_enKillSelf>(7)))
                    << "the kill-self record to replay could not be cached";
                prepared.keptContent = TempDir::read(prepared.keptPath);
                break;
            case Kind::kCoreDump:
                prepared.keptPath = m_appDir.file("core.fault." + tag);
                prepared.keptContent =
                    Incompressible(large ? kLargeDump : kSmallDump,
                                   static_cast<uint32_t>(tag.size()) * 2654435761u);
                m_appDir.write("core.fault." + tag, prepared.keptContent);
                break;
        }
        return prepared;
    }

    static bool Send(Kind kind, const Prepared& prepared)
    {
        switch (kind) {
            case Kind::kError:
                return CReportError::SendErrInfo(prepared.text,
                                                 static_cast<CReportError::_enErrNo>(41));
            case Kind::kCrash:
                return CReportError::SendCrashInfo(prepared.text, "#0 fault\n", false);
            case Kind::kKillSelfReplay:
                return CReportError::ReportCachedKillSelfInfo(prepared.keptPath);
            case Kind::kCoreDump:
                return CReportError::SendDumpFile(prepared.keptPath, "faultapp");
        }
        return false;
    }

    // What the kind keeps, or lets go, once the call is back.
    static void ExpectStateAfter(Kind kind, const Prepared& prepared, bool delivered)
    {
        switch (kind) {
            case Kind::kError:
                if (delivered) {
                    EXPECT_FALSE(IsReportError(prepared.text))
                        << "a posted error text must close the gate on itself";
                } else {
                    EXPECT_FALSE(IsReportError(prepared.sentinel))
                        << "a failed post changed the gate: it no longer holds its earlier text";
                    EXPECT_TRUE(IsReportError(prepared.text))
                        << "a failed post closed the gate on its text";
                }
                break;
            case Kind::kCrash:
                break;
            case Kind::kKillSelfReplay:
            case Kind::kCoreDump:
                if (delivered) {
                    EXPECT_FALSE(TempDir::exists(prepared.keptPath))
                        << prepared.keptPath << " stayed after it was delivered";
                } else {
                    ASSERT_TRUE(TempDir::exists(prepared.keptPath))
                        << prepared.keptPath << " was lost to a failed post";
                    EXPECT_TRUE(TempDir::read(prepared.keptPath) == prepared.keptContent)
                        << prepared.keptPath << " changed in a failed post";
                }
                break;
        }
    }

    // The first request the server read in full carries this call's report.
    static void ExpectPosted(Kind kind, const Prepared& prepared,
                             const LoopbackServer::Request& request)
    {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/update");
        if (kind == Kind::kKillSelfReplay) {
            EXPECT_TRUE(request.body == "{\"version\":1,\"data\":\"" + prepared.keptContent + "\"}")
                << "the replay did not post the cached record as it stands";
            return;
        }
        const rapidjson::Document record =
            ParseStrictJson(DecryptHex(EnvelopeDataOf(request.body), kPayloadKey));
        ASSERT_FALSE(record.HasParseError()) << "the posted body holds no encrypted record";
        switch (kind) {
            case Kind::kError:
                EXPECT_EQ(StringMember(record, "type"), "err_log");
                EXPECT_TRUE(StringMember(record, "logdata") == prepared.text)
                    << "the posted error record carries another text";
                break;
            case Kind::kCrash:
                EXPECT_EQ(StringMember(record, "type"), "clientcrash");
                EXPECT_EQ(StringMember(record, "crash_info").rfind(prepared.text + " ", 0), 0u)
                    << "the posted crash record carries another description";
                break;
            case Kind::kCoreDump: {
                EXPECT_EQ(StringMember(record, "file_type"), "core");
                const std::string name = StringMember(record, "logfile");
                const std::string file =
                    "_" + prepared.keptPath.substr(prepared.keptPath.rfind('/') + 1);
                EXPECT_TRUE(name.size() > file.size() &&
                            name.compare(name.size() - file.size(), file.size(), file) == 0)
                    << "upload name " << name;
                break;
            }
            case Kind::kKillSelfReplay:
                break;
        }
    }

    // One call of the kind against a server that answers at once, so that the
    // HTTP client has its handle and the library whatever it builds on first
    // use before descriptors are counted; and a check that the kind works.
    void WarmUp(Kind kind)
    {
        LoopbackServer server(Answering(200));
        UseServerPort(server.port());
        const Prepared prepared = Prepare(kind, false, "warm-up");
        ASSERT_TRUE(Send(kind, prepared)) << "the report fails against a server that answers 200";
        ExpectStateAfter(kind, prepared, true);
    }

    TempDir m_appDir;
};

class ReportFaultTest : public FaultCellBase,
                        public ::testing::TestWithParam<std::tuple<FaultCase, KindCase>> {
protected:
    static void SetUpTestSuite() { FaultEnvironment::SetUp(); }
};

TEST_P(ReportFaultTest, FailsCleanlyAndKeepsWhatItKeeps)
{
    const FaultCase& fault = std::get<0>(GetParam());
    const KindCase& kind = std::get<1>(GetParam());
    SCOPED_TRACE(std::string(kind.name) + " against a server that " + fault.name);
    ASSERT_NO_FATAL_FAILURE(WarmUp(kind.kind));
    const long fdsBefore = OpenFdCount();
    ASSERT_GT(fdsBefore, 0);

    {
        const ClosedPort closed;
        std::optional<LoopbackServer> server;
        if (fault.portClosed) {
            ASSERT_NE(closed.port(), 0);
            UseServerPort(closed.port());
        } else {
            server.emplace(fault.script);
            UseServerPort(server->port());
        }
        const Prepared prepared = Prepare(kind.kind, fault.largeBody, fault.name);

        const auto start = Clock::now();
        const bool result = Send(kind.kind, prepared);
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

        EXPECT_EQ(result, fault.delivered)
            << kind.name << " returned " << result << " against a server that " << fault.name;
        EXPECT_GE(elapsed, fault.atLeast)
            << "back before the server did anything decisive: it failed for another reason";
        EXPECT_LE(elapsed, fault.atMost) << "the call did not come back in time";
        ExpectStateAfter(kind.kind, prepared, fault.delivered);
        EXPECT_TRUE(SigpipeIsDefault()) << "the call changed how the process takes SIGPIPE";

        if (server) {
            EXPECT_GE(server->connectionCount(), 1u) << "the post never reached the server";
        }
        if (server && fault.recorded) {
            const auto requests = server->requests();
            ASSERT_FALSE(requests.empty()) << "the server read no whole request";
            if (!fault.delivered) {
                EXPECT_EQ(requests.size(), 1u) << "a failed post was sent again";
            }
            ExpectPosted(kind.kind, prepared, requests.front());
        }
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore)
        << "descriptors left open by " << kind.name << " against a server that " << fault.name;
}

std::string CellName(const ::testing::TestParamInfo<std::tuple<FaultCase, KindCase>>& info)
{
    return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, ReportFaultTest,
                         ::testing::Combine(::testing::ValuesIn(FaultCases()),
                                            ::testing::ValuesIn(kKinds)),
                         CellName);

// The client's own time-out ends each of these exchanges: the server never
// gives up. The library posts with 30 s (300 s for dumps), so the client is
// driven directly with a short one.
struct TimeOutCase {
    const char* name;
    LoopbackServer::Script script;
    size_t bodySize;
    bool delivered;
};

void PrintTo(const TimeOutCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr int kShortTimeOutMs = 800;
constexpr milliseconds kTimeOutMargin = 1500ms;

LoopbackServer::Script Patient(Behaviour behaviour, milliseconds byteDelay = 10ms)
{
    LoopbackServer::Script script;
    script.behaviour = behaviour;
    script.byteDelay = byteDelay;
    script.keepAlive = false;
    return script;
}

std::vector<TimeOutCase> TimeOutCases()
{
    return {
        {"NeverAnswers", Patient(Behaviour::kNeverAnswer), 200, false},
        {"NeverReadsABody15MiB", Patient(Behaviour::kNeverReadBody), 15u << 20, false},
        {"AnswersTooSlowly", Patient(Behaviour::kSlowRespond, 200ms), 200, false},
        {"SendsAnEndlessResponse", Patient(Behaviour::kEndlessResponse), 200, false},
        // About 90 bytes at 2 ms a byte: in time.
        {"AnswersSlowlyInTime", Patient(Behaviour::kSlowRespond, 2ms), 200, true},
    };
}

class HttpTimeOutTest : public ::testing::TestWithParam<TimeOutCase> {
protected:
    static void SetUpTestSuite() { FaultEnvironment::SetUp(); }
};

TEST_P(HttpTimeOutTest, PostComesBackWithinItsTimeOut)
{
    const TimeOutCase& c = GetParam();
    SCOPED_TRACE(c.name);
    IHttpClient* client = GetHttpInstance();
    {
        LoopbackServer warm(Answering(200));
        std::string ignored;
        ASSERT_TRUE(client->HttpPost(warm.url(), "{}", ignored, kShortTimeOutMs, 1, 1));
    }
    const long fdsBefore = OpenFdCount();
    {
        LoopbackServer server(c.script);
        const std::string body(c.bodySize, 'b');
        std::string response;
        const auto start = Clock::now();
        const bool result = client->HttpPost(server.url(), body, response, kShortTimeOutMs, 1, 1);
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

        EXPECT_EQ(result, c.delivered) << "HttpPost against a server that " << c.name;
        EXPECT_LE(elapsed, milliseconds(kShortTimeOutMs) + kTimeOutMargin)
            << "the post overran its " << kShortTimeOutMs << " ms time-out";
        if (!c.delivered) {
            EXPECT_GE(elapsed, milliseconds(kShortTimeOutMs) - 50ms)
                << "the post gave up before its time-out";
        }
        EXPECT_LE(response.size(), 64u * 1024) << "the reply kept is not bounded";
        EXPECT_GE(server.connectionCount(), 1u);
        EXPECT_TRUE(SigpipeIsDefault());
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "descriptors left open after a server that " << c.name;
}

std::string TimeOutName(const ::testing::TestParamInfo<TimeOutCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, HttpTimeOutTest, ::testing::ValuesIn(TimeOutCases()),
                         TimeOutName);

// Kept-alive connections stay in the client's idle pool by design. Against
// servers that keep connections open and then go away, one after another,
// the pool holds a bounded number of them, whether the posts succeed or fail.
class IdleConnectionTest : public FaultCellBase, public ::testing::Test {
protected:
    static void SetUpTestSuite() { FaultEnvironment::SetUp(); }
};

TEST_F(IdleConnectionTest, KeptAliveConnectionsStayBounded)
{
    ASSERT_NO_FATAL_FAILURE(WarmUp(Kind::kError));
    const long fdsBefore = OpenFdCount();
    long most = fdsBefore;
    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        {
            LoopbackServer::Script script;
            script.status = round % 2 == 0 ? 200 : 500;
            LoopbackServer server(script);
            UseServerPort(server.port());
            EXPECT_EQ(CReportError::SendErrInfo("kept alive " + std::to_string(round),
                                                static_cast<CReportError::_enErrNo>(5)),
                      round % 2 == 0)
                << "round " << round;
        }
        // Counted once the server is gone: what is left is the client's.
        most = std::max(most, OpenFdCount());
    }
    RecordProperty("fds_before", static_cast<int>(fdsBefore));
    RecordProperty("fds_most", static_cast<int>(most));
    EXPECT_LE(most - fdsBefore, kIdleConnectionBound)
        << "idle connections grow with the number of servers posted to";
}

}  // namespace
