// The report server under siege: a thousand connections that hold on, idle
// or sending a byte now and then, beside sixteen honest agents. The agents'
// latency is measured twice on the same server, alone and beside the siege,
// so the bound follows the machine's speed rather than assume a fast one.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawHttp.h"
#include "ReceiverProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "S1eg3!k8";
constexpr int kSlowConnections = 1000;
constexpr int kAgents = 16;
constexpr int kReportsEach = 10;
// Far longer than the test takes on any machine: every slow connection is
// still held while the agents are answered.
constexpr const char* kHoldSeconds = "900";
// No honest report waits this long, however slow the machine (on a busy
// one a report has waited 4.7 s with no siege at all); a server that waits
// on the slow connections keeps them waiting for minutes.
constexpr double kHangSeconds = 20.0;
// Beside the siege the median answer may take this many times its time
// alone, plus a fixed allowance for the machine's noise.
constexpr double kMedianFactor = 10.0;
constexpr double kMedianAllowance = 0.25;

// Builds a post body: the record is encrypted under kKey, turned to hex and wrapped as "data". The
// text goes into the JSON unescaped, so it must hold no quotes, backslashes or control characters.
std::string Envelope(const std::string& text)
{
    const std::string record =
        R"({"type":"err_log","vm_id":"","app_name":"agentd","identity_ip":"10.1.2.3",)"
        R"("error_no":7,"app_version":"5","logdata":")" +
        text + R"(","uuid":"u"})";
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

struct Answers {
    int accepted = 0;
    std::vector<double> seconds;  // sorted
    double median() const { return seconds.empty() ? 0 : seconds[seconds.size() / 2]; }
    double worst() const { return seconds.empty() ? 0 : seconds.back(); }
};

// kAgents threads post kReportsEach reports each; the time of every answer.
Answers PostFromAgents(const ReceiverProcess& receiver, const std::string& tag)
{
    Answers answers;
    std::mutex mutex;
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
        agents.emplace_back([&, a] {
            for (int r = 0; r < kReportsEach; ++r) {
                const std::string body =
                    Envelope(tag + " agent " + std::to_string(a) + " report " + std::to_string(r));
                const auto start = Clock::now();
                const int status = receiver.Post(body);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                std::lock_guard<std::mutex> lock(mutex);
                answers.accepted += status == 200 ? 1 : 0;
                answers.seconds.push_back(seconds);
            }
        });
    }
    for (std::thread& agent : agents) {
        agent.join();
    }
    std::sort(answers.seconds.begin(), answers.seconds.end());
    return answers;
}

TEST(ReceiverSiegeTest, HonestAgentsAreAnsweredPromptlyBesideAThousandSlowConnections)
{
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kSlowConnections + 200) {
        GTEST_SKIP() << "this process may open only " << files.rlim_cur << " descriptors";
    }

    TempDir dir;
    ReceiverOptions options;
    // Everything comes from one loopback address here.
    options.extraArgs = {"--max-per-address", "1200",           "--request-deadline",
                         kHoldSeconds,        "--idle-timeout", kHoldSeconds};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());

    const Answers alone = PostFromAgents(receiver, "alone");
    ASSERT_EQ(alone.accepted, kAgents * kReportsEach);

    std::vector<int> slow;
    for (int i = 0; i < kSlowConnections; ++i) {
        const int fd = ConnectLoopback(receiver.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        slow.push_back(fd);
    }
    // Half of them begin a request and go on with a byte at a time.
    const std::string head = "POST /update HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n";
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        size_t at = 0;
        while (!stop) {
            for (size_t i = 0; i < slow.size(); i += 2) {
                (void)::send(slow[i], &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ++at;
            std::this_thread::sleep_for(200ms);
        }
    });

    const Answers siege = PostFromAgents(receiver, "siege");
    // Whether the slow ones are still held (none answered, none dropped),
    // taken before the dripper stops: they were held all along.
    size_t held = 0;
    for (const int fd : slow) {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        held += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    }
    stop = true;
    dripper.join();
    for (const int fd : slow) {
        ::close(fd);
    }

    std::printf(
        "figure: %d agents x %d reports alone: median %.4f s, worst %.4f s; beside %d slow "
        "connections: median %.4f s, worst %.4f s\n",
        kAgents, kReportsEach, alone.median(), alone.worst(), kSlowConnections, siege.median(),
        siege.worst());
    EXPECT_EQ(siege.accepted, kAgents * kReportsEach);
    EXPECT_LT(siege.worst(), kHangSeconds);
    EXPECT_LT(siege.median(), alone.median() * kMedianFactor + kMedianAllowance)
        << "alone: " << alone.median() << " s";
    EXPECT_EQ(ReadJournal(receiver.journalPath()).size(),
              static_cast<size_t>(2 * kAgents * kReportsEach));
    EXPECT_GE(held, static_cast<size_t>(kSlowConnections) * 9 / 10);
    EXPECT_EQ(receiver.Stop(), 0);
}

}  // namespace
