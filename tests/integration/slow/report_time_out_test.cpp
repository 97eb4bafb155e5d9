/*
 * Times one error report against a loopback peer that stays silent, then checks what the failed
 * call leaves behind. A warm-up post to an answering peer comes first, so that the client's lazy
 * set-up is done before descriptors are counted. Each peer has its own port, so conf/report.conf
 * is rewritten before each call.
 */
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LoopbackServer.h"
#include "ProcessFigures.h"
#include "ReportError.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An error report to a server that reads the request and never answers
// waits out the library's whole post time-out, and no more.
TEST(ReportTimeOutTest, ErrorReportWaitsOutItsThirtySecondsAndNoMore)
{
    ::signal(SIGPIPE, SIG_DFL);
    TempDir appDir;
    ::setenv("VEXIL_APP_DIR", appDir.path().c_str(), 1);
    ::unsetenv("VEXIL_REPORT_CONF");

    const std::string sentinel = "earlier error text";
    const std::string text = "error text no server answers";
    {
        LoopbackServer::Script answering;
        // Closing after the answer keeps a pooled connection out of the descriptor baseline.
        answering.keepAlive = false;
        LoopbackServer warm(answering);
        appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(warm.port()) +
                                             "\npayload_key = T1me0ut!\n");
        ASSERT_TRUE(CReportError::SendErrInfo("warm-up", static_cast<CReportError::_enErrNo>(3)));
    }
    // Set after the warm-up, because a successful post leaves its own text in the gate. The gate
    // now refuses the sentinel and passes other text.
    SetReportError(sentinel);
    const long fdsBefore = OpenFdCount();
    {
        LoopbackServer::Script silent;
        silent.behaviour = LoopbackServer::Behaviour::kNeverAnswer;
        LoopbackServer server(silent);
        appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(server.port()) +
                                             "\npayload_key = T1me0ut!\n");

        const auto start = Clock::now();
        const bool result = CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(3));
        const auto elapsed = Clock::now() - start;

        EXPECT_FALSE(result);
        // The lower bound allows 100 ms of timing slack, the upper one 3 s.
        EXPECT_GE(elapsed, 29900ms) << "gave up before its 30 s time-out";
        EXPECT_LE(elapsed, 33000ms) << "overran its 30 s time-out";
        EXPECT_EQ(server.requestCount(), 1u) << "the request did not arrive whole, or twice";
        EXPECT_FALSE(IsReportError(sentinel)) << "the failed post changed the gate";
        EXPECT_TRUE(IsReportError(text)) << "the failed post closed the gate on its text";
    }
    // Counted after the silent server's block ends, so its own sockets are gone.
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "the timed-out connection was left open";
    ::unsetenv("VEXIL_APP_DIR");
}

}  // namespace
