// GET /healthz and GET /metrics on the agents' port, in process: the
// health checks decide 200 or 503 with why, the exposition comes with its
// media type, and a server without a registry answers them 404 as before.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "IntakeCounters.h"
#include "MetricsRegistry.h"
#include "RawHttp.h"
#include "ReportIntake.h"
#include "ReportServer.h"

namespace {

// Takes every report; the probes never reach it.
class AcceptingSink : public intake::ReportSink {
public:
    // Runs done before it returns and lets the report go, so the sink holds no state.
    void Keep(intake::AcceptedReport, std::function<void(intake::KeepResult)> done) override
    {
        done({200, "kept", "error"});
    }
};

// gtest builds a fresh fixture for each test, so registry and counters start empty. Members are
// destroyed in reverse order: the server goes first, while the intake, counters and registry it
// was given still exist.
class ProbesTest : public ::testing::Test {
protected:
    // Tests call this only after registering their checks or collectors; a null pointer gives a
    // server without a registry. It returns void because ASSERT_TRUE leaves the function with a
    // plain return.
    void Start(const metrics::MetricsRegistry* metrics)
    {
        m_server = std::make_unique<intake::ReportServer>(m_intake, m_counters, http::HttpLimits(),
                                                          metrics);
        std::string error;
        // Port 0 lets the system pick a free port, which Get then reads from the server.
        ASSERT_TRUE(m_server->Listen("127.0.0.1", 0, error)) << error;
    }
    // Needs Start first, as m_server is null until then. The extra text goes between the Host and
    // Connection lines, so it must be whole header lines, each with its own \r\n.
    std::string Get(const std::string& path, const std::string& method = "GET",
                    const std::string& extra = "")
    {
        return RawRequest(m_server->port(), method + " " + path +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                                "Connection: close\r\n\r\n")
            .reply;
    }

    // First, so that it outlives the counters' registration.
    metrics::MetricsRegistry m_metrics;
    AcceptingSink m_sink;
    intake::IntakeCounters m_counters;
    intake::ReportIntake m_intake{"k", m_sink, m_counters, nullptr};
    std::unique_ptr<intake::ReportServer> m_server;
};

TEST_F(ProbesTest, HealthzFollowsTheChecksAndSaysWhy)
{
    // Atomic because the test changes it while the server is up and may run the check on another
    // thread. It is declared before the registration, so it outlives the check that refers to it.
    std::atomic<bool> full{false};
    metrics::MetricsRegistration check = m_metrics.AddHealthCheck([&full](std::string& why) {
        // The reason is written even when the check passes, so the "ok" body below shows that a
        // passing check's text is not sent.
        why = "the server is short of disk space";
        return !full.load();
    });
    Start(&m_metrics);
    std::string reply = Get("/healthz");
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_EQ(BodyOf(reply), "ok\n");
    // The server is not restarted: the check must run anew for each request for the status to go
    // 200, 503, 200.
    full = true;
    reply = Get("/healthz");
    EXPECT_EQ(StatusOf(reply), 503) << reply;
    EXPECT_EQ(BodyOf(reply), "the server is short of disk space\n");
    full = false;
    EXPECT_EQ(StatusOf(Get("/healthz")), 200);
    // A probe is not a report.
    EXPECT_EQ(m_counters.Snapshot().received, 0u);
}

TEST_F(ProbesTest, MetricsIsThePrometheusText)
{
    m_counters.ReportTo(m_metrics);
    // The counters are driven directly, with no report sent, so each of the two samples must read
    // exactly 1.
    m_counters.Accepted("error");
    m_counters.Refused(403, "undecryptable");
    Start(&m_metrics);
    const std::string reply = Get("/metrics");
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << reply;
    const std::string body = BodyOf(reply);
    // TYPE line and sample are one search string, so they must also stand next to each other.
    EXPECT_NE(body.find("# TYPE vexil_reports_accepted_total counter\n"
                        "vexil_reports_accepted_total{kind=\"error\"} 1\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("vexil_reports_refused_total{reason=\"undecryptable\"} 1\n"),
              std::string::npos)
        << body;
}

struct RefusedProbe {
    const char* method;
    const char* path;
    const char* extra;
    int status;
};

TEST_F(ProbesTest, OnlyAPlainGetOfEitherPathIsAnswered)
{
    Start(&m_metrics);
    // A GET that announces a body gets 400 though no body bytes follow. A trailing slash makes
    // another path, hence 404, while /update exists but not for GET, hence 405.
    const std::vector<RefusedProbe> cases = {
        {"POST", "/healthz", "Content-Length: 0\r\n", 405},
        {"DELETE", "/metrics", "", 405},
        {"GET", "/metrics", "Content-Length: 3\r\n", 400},
        {"GET", "/healthz/", "", 404},
        {"GET", "/update", "", 405},
        {"GET", "/", "", 404},
    };
    for (const RefusedProbe& c : cases) {
        const std::string reply = Get(c.path, c.method, c.extra);
        EXPECT_EQ(StatusOf(reply), c.status) << c.method << " " << c.path << ": " << reply;
    }
    // HEAD is the one other method accepted here, with the status a GET would have.
    EXPECT_EQ(StatusOf(Get("/healthz", "HEAD")), 200);
}

TEST_F(ProbesTest, WithoutARegistryTheyAreNotServed)
{
    Start(nullptr);
    for (const char* path : {"/healthz", "/metrics"}) {
        const std::string reply = Get(path);
        EXPECT_EQ(StatusOf(reply), 404) << reply;
        // The probe paths get the answer of an unknown path, so nothing hints that they could
        // exist.
        EXPECT_EQ(BodyOf(reply), "only /update is served\n");
    }
}

}  // namespace
