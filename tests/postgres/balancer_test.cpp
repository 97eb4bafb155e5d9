// Three `vexil-report serve` on one PostgreSQL behind HAProxy, configured
// as docs/operations.md shows it, once straight to the database and once
// through pgbouncer in transaction mode, the contents in the database (no
// directory shared): 64 agents send reports and core dumps while one
// receiver is killed, another restarted with SIGTERM, and the database
// restarted. Every report acknowledged is stored, once unless an attempt of
// it went to the receiver that died; every dump is analysed, once, and its
// content is there; the graceful restart costs no answer; the receivers
// prune in turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackDaemon.h"
#include "PgBouncer.h"
#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "RawHttp.h"
#include "ReceiverProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace store::postgres;

using Clock = std::chrono::steady_clock;
const std::string kKey = "K3y!pa55";
constexpr int kAgents = 64;
constexpr int kReportsPerAgent = 150;
constexpr int kAttemptsPerReport = 400;
constexpr int kPruneSeconds = 2;
constexpr int kLeaseSeconds = 3;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ```text block of the operations guide whose first line starts so.
std::string GuideBlock(const std::string& firstLine)
{
    const std::string guide = ReadFile(VEXIL_OPERATIONS_DOC);
    const size_t at = guide.find("```text\n" + firstLine);
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = at + 8;
    const size_t end = guide.find("\n```", from);
    return end == std::string::npos ? std::string() : guide.substr(from, end - from + 1);
}

// The guide's balancer with the test's addresses: its frontend on
// frontendPort, one server line per receiver port, every other line kept.
std::string BalancerConfig(const std::string& guide, int frontendPort,
                           const std::vector<int>& receivers)
{
    std::istringstream in(guide);
    std::string out;
    std::string line;
    size_t server = 0;
    while (std::getline(in, line)) {
        const size_t indent = line.find_first_not_of(' ');
        const std::string body = indent == std::string::npos ? "" : line.substr(indent);
        if (body.rfind("bind ", 0) == 0) {
            line = "    bind 127.0.0.1:" + std::to_string(frontendPort);
        } else if (body.rfind("server ", 0) == 0 && server < receivers.size()) {
            const std::string name = body.substr(7, body.find(' ', 7) - 7);
            line = "    server " + name + " 127.0.0.1:" + std::to_string(receivers[server++]);
        }
        out += line + "\n";
    }
    return server == receivers.size() ? out : std::string();
}

// The id, then a word of the agent's own: the reports group into several
// issues, so that the receivers' writers run side by side (digits alone
// would group all of them into one).
std::string Envelope(int agent, const std::string& id)
{
    static const char* const kWords[] = {"alpha",   "bravo", "charlie", "delta",   "echo",
                                         "foxtrot", "golf",  "hotel",   "india",   "juliet",
                                         "kilo",    "lima",  "mike",    "november"};
    const std::string text = id + " queue " + kWords[agent % 14] + " stalled";
    const std::string record =
        R"({"type":"err_log","vm_id":"","app_name":"fleet-agent","identity_ip":"10.9.8.7",)"
        R"("error_no":5,"app_version":"7.1","logdata":")" +
        text + R"(","uuid":"host-)" + std::to_string(agent) + R"("})";
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

// Every few reports of some agents are core dumps. The content depends on
// the report's number only: agents send the same dumps through different
// receivers at once, which keep each content once.
bool IsDump(int agent, int report)
{
    return agent % 4 == 0 && report % 25 == 0;
}

std::string DumpEnvelope(int agent, int report)
{
    std::mt19937 random(static_cast<unsigned>(report) + 1);
    std::string content(48 * 1024, '\0');
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &size,
              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
              6);
    packed.resize(size);
    // The file's name carries the report's id, as "agent-report".
    const std::string record =
        R"({"app_name":"fleet-agent","client_ip":"10.9.8.7","cur_version":"7.1","type":"log",)"
        R"("file_type":"core","logfile":"fleet_core.)" +
        std::to_string(agent) + "-" + std::to_string(report) +
        R"(","base64":1,"vm_id":"","compress":"zlib","uuid":"host-)" + std::to_string(agent) +
        R"(","logdata":")" + zub::CAlgorithmUtil::toBase64(packed) + R"("})";
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

int PostTo(int port, const std::string& body)
{
    const std::string request =
        "POST /update HTTP/1.1\r\nHost: reports.example\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    RawOptions options;
    options.wait = std::chrono::seconds(60);
    return StatusOf(RawRequest(port, request, options).reply);
}

int HealthOf(int port)
{
    RawOptions options;
    options.wait = std::chrono::seconds(10);
    return StatusOf(
        RawRequest(port, "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", options)
            .reply);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (condition()) {
            return true;
        }
    }
    return condition();
}

// What the agents saw of one report.
struct Sent {
    bool acknowledged = false;
    // Attempts that may have been stored without a 200: no answer, or the
    // balancer's word that the receiver died or stalled (502, 504).
    int uncertain = 0;
};

enum class Phase { kSteady, kKilled, kGraceful, kDatabase, kAfter };

// Agents that each send their reports in order, every one again until it
// is answered 200, within a bounded number of attempts.
class Agents {
public:
    explicit Agents(int port) : m_port(port) {}
    ~Agents() { Finish(); }

    void Start()
    {
        for (int agent = 0; agent < kAgents; ++agent) {
            m_threads.emplace_back([this, agent] { Run(agent); });
        }
    }
    void Finish()
    {
        m_stop = true;
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }
    void SetPhase(Phase phase) { m_phase = phase; }
    int acknowledged() const { return m_acknowledged; }
    bool done() const { return m_finished == kAgents; }
    std::map<std::string, Sent> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Answers neither 200 nor 503 that began and ended within the phase.
    int UncertainIn(Phase phase)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uncertainByPhase[phase];
    }
    std::map<int, int> statuses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }

private:
    void Run(int agent)
    {
        for (int report = 0; report < kReportsPerAgent && !m_stop; ++report) {
            const std::string id = std::to_string(agent) + "/" + std::to_string(report);
            const std::string body =
                IsDump(agent, report) ? DumpEnvelope(agent, report) : Envelope(agent, id);
            for (int attempt = 0; attempt < kAttemptsPerReport && !m_stop; ++attempt) {
                const Phase before = m_phase;
                const int status = PostTo(m_port, body);
                const Phase after = m_phase;
                const bool uncertain = status != 200 && status != 503;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    Sent& sent = m_sent[id];
                    ++m_statuses[status];
                    if (uncertain) {
                        ++sent.uncertain;
                        if (before == after) {
                            ++m_uncertainByPhase[before];
                        }
                    }
                    if (status == 200) {
                        sent.acknowledged = true;
                    }
                }
                if (status == 200) {
                    ++m_acknowledged;
                    break;
                }
                // An agent's pause before it sends again, not a wait on a result.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ++m_finished;
    }

    const int m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<Phase> m_phase{Phase::kSteady};
    std::atomic<int> m_acknowledged{0};
    std::atomic<int> m_finished{0};
    std::mutex m_mutex;
    std::map<std::string, Sent> m_sent;
    std::map<Phase, int> m_uncertainByPhase;
    std::map<int, int> m_statuses;
    std::vector<std::thread> m_threads;
};

// How many stored events hold each report's id.
std::map<std::string, int> StoredIds(const std::string& url)
{
    std::map<std::string, int> stored;
    std::string error;
    auto connection = PgConnection::Open(url, error);
    EXPECT_NE(connection, nullptr) << error;
    if (connection == nullptr) {
        return stored;
    }
    PgResult rows;
    EXPECT_TRUE(connection->Run(
        "SELECT CASE WHEN kind = 'core-dump' THEN replace(substr(convert_from(file_name,"
        " 'UTF8'), 12), '-', '/') ELSE split_part(convert_from(record, 'UTF8')::json->>"
        "'logdata', ' ', 1) END, count(*) FROM events GROUP BY 1",
        PgParams(), &rows, error))
        << error;
    for (int row = 0; row < PgRows(rows); ++row) {
        stored[PgText(rows, row, 0)] = static_cast<int>(PgInt(rows, row, 1));
    }
    return stored;
}

class BalancerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_database.ok()) << m_database.error();
        ASSERT_EQ(::access("/usr/sbin/haproxy", X_OK), 0) << "haproxy is not installed";
        ASSERT_TRUE(PgBouncer::Installed()) << "pgbouncer is not installed";
    }

    std::unique_ptr<ReceiverProcess> Receiver(const std::string& name, int port,
                                              const std::string& url)
    {
        ReceiverOptions options;
        options.extraArgs = {"--sink",
                             "store",
                             "--store",
                             url,
                             "--blobs",
                             "postgresql",
                             "--analysis-lease",
                             std::to_string(kLeaseSeconds),
                             "--listen",
                             "127.0.0.1:" + std::to_string(port),
                             "--drain-seconds",
                             "5",
                             "--prune-interval",
                             std::to_string(kPruneSeconds),
                             "--max-per-address",
                             "4000"};
        std::filesystem::create_directories(m_dir.file(name));
        return std::make_unique<ReceiverProcess>(m_dir.file(name), kKey, options);
    }

    TempDir m_dir;
    PostgresServer m_database;
};

TEST_P(BalancerTest, RestartsUnderLoadLoseNoAcknowledgedReport)
{
    const bool pooled = GetParam();
    std::unique_ptr<PgBouncer> pooler;
    std::string url = m_database.url();
    if (pooled) {
        const std::string ini = GuideBlock("; /etc/pgbouncer/pgbouncer.ini");
        ASSERT_FALSE(ini.empty()) << "no pgbouncer.ini in the operations guide";
        pooler = std::make_unique<PgBouncer>(m_database, ini);
        ASSERT_TRUE(pooler->ok()) << pooler->error();
        url = pooler->url();
    }

    std::vector<int> ports;
    std::vector<std::unique_ptr<ReceiverProcess>> receivers;
    for (int i = 0; i < 3; ++i) {
        ports.push_back(FreeLoopbackPort());
        receivers.push_back(Receiver("receiver" + std::to_string(i + 1), ports.back(), url));
    }
    // Started together: the first migrates, the others find the schema current.
    std::vector<std::thread> starting;
    std::atomic<int> started{0};
    for (auto& receiver : receivers) {
        starting.emplace_back([&receiver, &started] { started += receiver->Start() ? 1 : 0; });
    }
    for (std::thread& thread : starting) {
        thread.join();
    }
    ASSERT_EQ(started, 3);

    const int frontend = FreeLoopbackPort();
    const std::string config =
        BalancerConfig(GuideBlock("# /etc/haproxy/haproxy.cfg"), frontend, ports);
    ASSERT_FALSE(config.empty()) << "no haproxy.cfg with three servers in the operations guide";
    LoopbackDaemon balancer;
    ASSERT_TRUE(balancer.Write("haproxy.cfg", config));
    std::string error;
    ASSERT_TRUE(balancer.Start({"/usr/sbin/haproxy", "-db", "-f", balancer.file("haproxy.cfg")},
                               frontend, error))
        << error;
    ASSERT_TRUE(WaitFor([&] { return HealthOf(ports[0]) == 200 && PostTo(frontend, "{}") == 400; },
                        std::chrono::seconds(30)));

    Agents agents(frontend);
    agents.Start();
    const auto progress = [&](int more) {
        const int target = agents.acknowledged() + more;
        return WaitFor([&] { return agents.acknowledged() >= target || agents.done(); },
                       std::chrono::seconds(60));
    };
    EXPECT_TRUE(progress(400));

    // One receiver dies; it comes back on its port.
    agents.SetPhase(Phase::kKilled);
    receivers[0]->Stop(SIGKILL);
    EXPECT_TRUE(progress(300));
    std::string outputs = receivers[0]->Output();
    EXPECT_TRUE(receivers[0]->Start());
    EXPECT_TRUE(WaitFor([&] { return HealthOf(ports[0]) == 200; }, std::chrono::seconds(30)));
    EXPECT_TRUE(progress(300));

    // A rolling restart of another: /healthz turns 503 at once, and it stops
    // only after the drain, cleanly.
    agents.SetPhase(Phase::kGraceful);
    ::kill(receivers[1]->pid(), SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return HealthOf(ports[1]) == 503; }, std::chrono::seconds(5)));
    // Signal 0 sends nothing: a second SIGTERM would cut the drain short.
    EXPECT_EQ(receivers[1]->Stop(0), 0) << receivers[1]->Output();
    outputs += receivers[1]->Output();
    EXPECT_TRUE(receivers[1]->Start());
    EXPECT_TRUE(WaitFor([&] { return HealthOf(ports[1]) == 200; }, std::chrono::seconds(30)));
    EXPECT_TRUE(progress(300));

    // The database restarts under them: the receivers come back by themselves.
    agents.SetPhase(Phase::kDatabase);
    ASSERT_TRUE(m_database.Stop());
    EXPECT_TRUE(WaitFor([&] { return HealthOf(ports[2]) == 503; }, std::chrono::seconds(30)));
    ASSERT_TRUE(m_database.Start()) << m_database.error();
    EXPECT_TRUE(WaitFor(
        [&] {
            return HealthOf(ports[0]) == 200 && HealthOf(ports[1]) == 200 &&
                   HealthOf(ports[2]) == 200;
        },
        std::chrono::seconds(60)));
    agents.SetPhase(Phase::kAfter);
    EXPECT_TRUE(progress(300));
    EXPECT_TRUE(WaitFor([&] { return agents.done(); }, std::chrono::seconds(120)));
    agents.Finish();
    // Every dump analysed, those of the receiver that died too (by another,
    // once its claims lapsed), before the receivers stop.
    auto watcher = PgConnection::Open(m_database.url(), error);
    ASSERT_NE(watcher, nullptr) << error;
    const auto scalar = [&](const std::string& sql) {
        PgResult rows;
        std::string failure;
        return watcher->Run(sql, PgParams(), &rows, failure) && PgRows(rows) == 1
                   ? PgInt(rows, 0, 0)
                   : -1;
    };
    EXPECT_TRUE(WaitFor(
        [&] {
            return scalar(
                       "SELECT count(*) FROM events WHERE kind = 'core-dump' AND"
                       " analysis_status = ''") == 0 &&
                   scalar("SELECT count(*) FROM analysis_jobs") == 0;
        },
        std::chrono::seconds(120)))
        << scalar("SELECT count(*) FROM analysis_jobs") << " jobs left";
    balancer.Stop();
    // All at once; the second SIGTERM of each cuts its drain short.
    for (auto& receiver : receivers) {
        ::kill(receiver->pid(), SIGTERM);
    }
    for (auto& receiver : receivers) {
        EXPECT_EQ(receiver->Stop(SIGTERM), 0) << receiver->Output();
        outputs += receiver->Output();
    }

    // Each dump's analysis kept once, by one receiver: a read whose claim
    // had lapsed, or whose receiver died before it kept it, or that could
    // not be stored while the database was away, is read again elsewhere.
    PgResult dumps;
    ASSERT_TRUE(
        watcher->Run("SELECT id FROM events WHERE kind = 'core-dump'", PgParams(), &dumps, error))
        << error;
    EXPECT_GT(PgRows(dumps), 0);
    const auto occurrences = [&outputs](const std::string& part) {
        int count = 0;
        for (size_t at = outputs.find(part); at != std::string::npos;
             at = outputs.find(part, at + 1)) {
            ++count;
        }
        return count;
    };
    for (int row = 0; row < PgRows(dumps); ++row) {
        const std::string event = "event " + PgText(dumps, row, 0) + " core-dump ";
        EXPECT_LE(occurrences(event + "analysis kept "), 1) << event << "analysed more than once";
    }
    // No event refers to content that is not kept, and what is kept is whole.
    EXPECT_EQ(scalar("SELECT count(*) FROM events e WHERE blob_sha256 <> '' AND NOT EXISTS"
                     " (SELECT 1 FROM blob_contents c WHERE c.sha256 = e.blob_sha256)"),
              0);
    EXPECT_EQ(scalar("SELECT count(*) FROM blob_contents c WHERE chunks <> (SELECT count(*)"
                     " FROM blob_chunks k WHERE k.sha256 = c.sha256)"),
              0);

    const std::map<std::string, Sent> sent = agents.sent();
    const std::map<std::string, int> stored = StoredIds(m_database.url());
    int acknowledged = 0;
    int twice = 0;
    for (const auto& entry : sent) {
        const auto found = stored.find(entry.first);
        const int copies = found == stored.end() ? 0 : found->second;
        acknowledged += entry.second.acknowledged ? 1 : 0;
        twice += copies > 1 ? 1 : 0;
        if (entry.second.acknowledged) {
            EXPECT_GE(copies, 1) << entry.first << " was answered 200 and is not stored";
        }
        // A 503 stores nothing: only an attempt without a receiver's answer
        // may have been stored besides the one acknowledged.
        EXPECT_LE(copies, (entry.second.acknowledged ? 1 : 0) + entry.second.uncertain)
            << entry.first;
    }
    for (const auto& entry : stored) {
        EXPECT_NE(sent.count(entry.first), 0u) << "stored but never sent: " << entry.first;
    }
    EXPECT_EQ(acknowledged, kAgents * kReportsPerAgent);
    EXPECT_EQ(agents.UncertainIn(Phase::kGraceful), 0) << "the graceful restart cost answers";

    // The passes of the three receivers: one at a time, one per period.
    PgResult passes;
    auto connection = PgConnection::Open(m_database.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    ASSERT_TRUE(connection->Run("SELECT started_ms, finished_ms FROM prune_passes ORDER BY 1",
                                PgParams(), &passes, error))
        << error;
    EXPECT_GE(PgRows(passes), 3);
    for (int row = 1; row < PgRows(passes); ++row) {
        EXPECT_GE(PgInt(passes, row, 0), PgInt(passes, row - 1, 1)) << "passes overlapped";
        EXPECT_GE(PgInt(passes, row, 0) - PgInt(passes, row - 1, 0), kPruneSeconds * 900)
            << "a pass ran again within its period";
    }

    std::string statuses;
    for (const auto& entry : agents.statuses()) {
        statuses += " " + std::to_string(entry.first) + ":" + std::to_string(entry.second);
    }
    std::printf(
        "figure: %s: %d reports acknowledged, %d stored twice (sent again after the "
        "receiver that died had stored them); answers%s; %d pruning passes; %d core dumps"
        " analysed, %d taken up from another receiver\n",
        pooled ? "through pgbouncer" : "straight to PostgreSQL", acknowledged, twice,
        statuses.c_str(), PgRows(passes), PgRows(dumps), occurrences(" core-dump taken up"));
}

INSTANTIATE_TEST_SUITE_P(Database, BalancerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "ThroughPgbouncer" : "Direct";
                         });

}  // namespace
