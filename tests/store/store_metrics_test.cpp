// A running `vexil-report serve` scraped by a real Prometheus server on
// loopback: what its query API returns must be what was sent. And the
// agents' port's /healthz and /metrics as a client sees them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

// The metrics page is searched for this key further down, so it has to be text that no metric name
// or label there contains.
constexpr char kKey[] = "metric-1";
constexpr char kPrometheus[] = "/usr/bin/prometheus";

// A loopback port nothing listens on right now, for a child to bind.
int FreePort()
{
    // The kernel picks the port: the address is bound with port 0 and getsockname tells which one
    // was given. The socket is closed before the return because the child has to bind the port
    // itself. Any failure gives -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // The port comes back in network byte order.
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Percent-encodes every byte but letters, digits, '_', '-' and '.', so a query keeps its braces,
// quotes and plus signs on the way: up{job becomes up%7Bjob.
std::string UrlEncoded(const std::string& text)
{
    // The bytes are read as unsigned char below, since isalnum is undefined for negative values
    // and %02X would print more than two digits for them.
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the closing NUL.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// A Prometheus server of the test's own, scraping one target every second.
class PrometheusServer {
public:
    PrometheusServer(const TempDir& dir, int target)
    {
        m_port = FreePort();
        // The one-second interval keeps the polling in WaitForValue short: a value sent before the
        // start shows up after the first scrape or two.
        const std::string config =
            dir.write("prometheus.yml",
                      "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      "scrape_configs:\n  - job_name: vexil\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:" +
                          std::to_string(target) + "']\n");
        m_pid = ChildProcess::Start(
            kPrometheus,
            {kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir.file("tsdb"),
             "--web.listen-address=127.0.0.1:" + std::to_string(m_port), "--log.level=warn"});
    }
    ~PrometheusServer()
    {
        // After a failed start the pid is not positive, and kill with 0 or -1 would signal the
        // test's own process group or every process it may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Prometheus gets time to close its database under dir, and the child is reaped before
            // the directory can go.
            ChildProcess::Wait(m_pid, std::chrono::seconds(30));
        }
    }
    // A copy would signal and wait for the same child a second time.
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // Says only that a port was found and the child launched. Prometheus may not listen yet; the
    // polling in WaitForValue covers that time.
    bool started() const { return m_pid > 0 && m_port > 0; }

    // The query's single value, polled until it equals expected; bounded
    // (about a minute). The last value seen, or "" when none.
    std::string WaitForValue(const std::string& query, const std::string& expected)
    {
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Two bounds: 600 tries with 100 ms between them, and a 60 second deadline that ends the
        // loop sooner when the queries themselves are slow.
        for (int i = 0; i < 600 && std::chrono::steady_clock::now() < deadline; ++i) {
            last = Value(query);
            if (last == expected) {
                return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // On a timeout the caller compares this with what it expected, so the failure shows the
        // last value seen.
        return last;
    }

private:
    // One try. Whatever is not a single sample gives "": no connection yet, an error status, a
    // broken answer, no series or several. The caller takes that as a reason to ask again.
    std::string Value(const std::string& query)
    {
        Connection connection(m_port);
        if (connection.Get("/api/v1/query?query=" + UrlEncoded(query), 5) != 200) {
            return "";
        }
        rapidjson::Document answer;
        answer.Parse(connection.lastBody().c_str());
        // RapidJSON asserts when a missing member is read with [], so the answer's shape is
        // checked before "data" is used.
        if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("data")) {
            return "";
        }
        const rapidjson::Value& result = answer["data"]["result"];
        // A series not scraped yet gives an empty array. A query matching several series never
        // gives a value here, so the callers use sum() or name the label.
        if (!result.IsArray() || result.Size() != 1) {
            return "";
        }
        // Prometheus gives a sample as a pair of time and value, the value as a string; that is
        // why expected values are text such as "7".
        const rapidjson::Value& value = result[0]["value"];
        return value.IsArray() && value.Size() == 2 && value[1].IsString() ? value[1].GetString()
                                                                           : "";
    }

    pid_t m_pid = -1;
    int m_port = -1;
};

// The port written after "console on http://127.0.0.1:", or -1.
int ConsolePort(const std::string& output)
{
    const std::string prefix = "console on http://127.0.0.1:";
    const size_t at = output.find(prefix);
    // atoi stops at the first character that is no digit, so text after the port does no harm:
    // "...127.0.0.1:40123" and a line end gives 40123.
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + prefix.size());
}

// In either mode: the store, or the journal alone.
TEST(StoreMetrics, HealthzAnswers200WhileTheStoreTakesWrites)
{
    // The empty list starts the server with its defaults, which is the store.
    const std::vector<std::vector<std::string>> modes = {{}, {"--sink", "journal"}};
    for (const std::vector<std::string>& mode : modes) {
        // A new directory and server for each mode, so that the counter read below starts from
        // zero and must be exactly 1.
        TempDir dir;
        StoreServer server(dir.path(), kKey);
        ASSERT_TRUE(server.Start(mode)) << server.Output();
        Connection connection(server.port());
        EXPECT_EQ(connection.Get("/healthz"), 200) << connection.lastBody();
        EXPECT_EQ(connection.lastBody(), "ok\n");
        ASSERT_EQ(connection.Post(Envelope(ErrorRecord("healthy"), kKey)), 200);
        EXPECT_EQ(connection.Get("/healthz"), 200) << connection.lastBody();
        EXPECT_EQ(connection.Get("/metrics"), 200);
        // The line end in the searched text closes the number; without it a count of 10 would
        // match as well.
        EXPECT_NE(connection.lastBody().find("vexil_reports_accepted_total{kind=\"error\"} 1\n"),
                  std::string::npos)
            << connection.lastBody();
        // Only GET: a probe that posts is refused as before, and so are paths
        // beside them.
        EXPECT_EQ(connection.Post("{}"), 400);
        // A known path asked with the wrong method is 405, while an unknown path below a known one
        // is 404, so /metrics is not matched as a prefix.
        EXPECT_EQ(connection.Get("/update"), 405);
        EXPECT_EQ(connection.Get("/metrics/x"), 404);
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    }
}

// The same counts are checked twice: first on the page as the server writes it, then through
// Prometheus, which also proves that the page parses and that its types and labels arrive as
// meant.
TEST(StoreMetrics, PrometheusScrapesWhatWasSent)
{
    // A missing Prometheus fails the test instead of skipping it, so a machine without it cannot
    // pass unnoticed.
    if (::access(kPrometheus, X_OK) != 0) {
        FAIL() << kPrometheus << " is missing: install the prometheus package (./run build does)";
    }
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    // Port 0 lets the system choose the console's port; ConsolePort reads it from the server's
    // output later.
    ASSERT_TRUE(server.Start({"--console", "127.0.0.1:0"})) << server.Output();

    // One connection, each report answered before the next: each one is a
    // batch of its own, one commit and one sync.
    constexpr int kErrors = 5;
    constexpr int kDumps = 2;
    Connection agent(server.port());
    for (int i = 0; i < kErrors; ++i) {
        ASSERT_EQ(agent.Post(Envelope(ErrorRecord("metrics " + std::to_string(i)), kKey)), 200)
            << agent.lastBody();
    }
    for (int i = 0; i < kDumps; ++i) {
        // The marker makes each dump's content its own, and it is looked for on the metrics page
        // afterwards.
        const std::string marker = "metrics-dump-" + std::to_string(i);
        ASSERT_EQ(agent.Post(Envelope(FileRecord("vexil-agent_core." + marker, marker), kKey)), 200)
            << agent.lastBody();
    }
    // One report under another key and one whose data is not hex: two refusals with different
    // reasons, which must leave the accepted count at 7.
    ASSERT_EQ(agent.Post(Envelope(ErrorRecord("wrong key"), "other-k1")), 403);
    ASSERT_EQ(agent.Post("{\"version\":1,\"data\":\"zz\"}"), 400);

    const int consolePort = ConsolePort(server.Output());
    ASSERT_GT(consolePort, 0) << server.Output();
    Connection operatorPage(consolePort);
    // Exactly one 200 and one 404 on the console, counted below. Another console request in this
    // test would change both checks.
    ASSERT_EQ(operatorPage.Get("/"), 200);
    ASSERT_EQ(operatorPage.Get("/no-such-page"), 404);

    ASSERT_TRUE(agent.Get("/metrics") == 200) << agent.lastBody();
    const std::string page = agent.lastBody();
    EXPECT_NE(page.find("# TYPE vexil_reports_accepted_total counter\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("vexil_reports_accepted_total{kind=\"error\"} 5\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("vexil_reports_accepted_total{kind=\"core-dump\"} 2\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("vexil_reports_refused_total{reason=\"undecryptable\"} 1\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("vexil_reports_refused_total{reason=\"bad-hex\"} 1\n"), std::string::npos)
        << page;
    // Each report was answered before the next was sent, so nothing waits for the writer by now.
    EXPECT_NE(page.find("vexil_writer_queue_depth 0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("vexil_console_requests_total{code=\"200\"} 1\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("vexil_console_requests_total{code=\"404\"} 1\n"), std::string::npos)
        << page;
    // Nothing an agent sent, and no address, is on the page.
    for (const char* secret :
         {kKey, "metrics 0", "metrics-dump-0", "127.0.0.1", "10.20.30.40", "4c4c4544"}) {
        EXPECT_EQ(page.find(secret), std::string::npos) << secret;
    }

    // Declared after dir and server and so destroyed before them: Prometheus is stopped while its
    // configuration and database directory still exist.
    PrometheusServer prometheus(dir, server.port());
    ASSERT_TRUE(prometheus.started());
    // 5 errors and 2 dumps give "7". With one commit and one sync for each report, the counts of
    // both histograms are the same number.
    const std::string accepted = std::to_string(kErrors + kDumps);
    EXPECT_EQ(prometheus.WaitForValue("sum(vexil_reports_accepted_total)", accepted), accepted);
    EXPECT_EQ(prometheus.WaitForValue("vexil_reports_accepted_total{kind=\"error\"}", "5"), "5");
    EXPECT_EQ(prometheus.WaitForValue("vexil_commit_seconds_count", accepted), accepted);
    EXPECT_EQ(prometheus.WaitForValue("vexil_sync_seconds_count", accepted), accepted);
    // The +Inf bucket takes in every observation, so it has to equal the histogram's count.
    EXPECT_EQ(prometheus.WaitForValue("vexil_commit_seconds_bucket{le=\"+Inf\"}", accepted),
              accepted);
    EXPECT_EQ(prometheus.WaitForValue("sum(vexil_reports_refused_total)", "2"), "2");
    // Prometheus scrapes the agents' port, not the console, so its own requests do not raise this
    // count however often it asks.
    EXPECT_EQ(prometheus.WaitForValue("vexil_console_requests_total{code=\"200\"}", "1"), "1");
    // Prometheus sets this series itself: 1 when its last scrape of the target succeeded. The job
    // label comes from job_name in the configuration.
    EXPECT_EQ(prometheus.WaitForValue("up{job=\"vexil\"}", "1"), "1");
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

}  // namespace
