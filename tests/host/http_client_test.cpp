#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "vexilCommon/HttpClient.h"

namespace {

using Behaviour = LoopbackServer::Behaviour;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the text that is kept, not the answer that is accepted: a 1 MiB answer still succeeds and
// yields its first 65536 bytes.
constexpr size_t kResponseLimit = 64 * 1024;

struct Outcome {
    bool ok = false;
    std::string response;
    milliseconds elapsed{0};
};

// Each call starts with an empty response, so a test that must see a response left untouched has
// to call the client directly. With requireSuccess 1 only a 2xx status counts as success; with 0
// any completed exchange does. A keepAlive of 0 gives up the connection after the post.
Outcome Post(const std::string& url, const std::string& body, int timeoutMs = 5000,
             int keepAlive = 1, int requireSuccess = 1)
{
    Outcome outcome;
    // The steady clock does not jump when the system time is set, so the bounds on elapsed time
    // hold.
    const auto start = Clock::now();
    outcome.ok = GetHttpInstance()->HttpPost(url, body, outcome.response, timeoutMs, keepAlive,
                                             requireSuccess);
    outcome.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return outcome;
}

// Every byte value, so that nothing on the way may treat the body as text.
std::string BinaryBody(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Multiplying by 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern
        // along: byte 0 is 0 but byte 256 is 1, so a lost or doubled block changes the body and
        // not just its length.
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return body;
}

// A port on 127.0.0.1 that refuses connections: bound, so nobody else takes
// it, but not listening.
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still 0, which lets the kernel choose a free one; getsockname
        // then writes the chosen port back into the same structure. The order matters, as each
        // call needs the one before it to have succeeded.
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // ASSERT macros return from the function and cannot be used in a constructor, so the
            // failure is recorded and construction goes on.
            ADD_FAILURE() << "cannot reserve a port: " << std::strerror(errno);
        }
        m_port = ntohs(address.sin_port);
    }
    // The port is reserved only while this object lives, so it must outlast the post that is meant
    // to be refused.
    ~ClosedPort() { close(m_fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/update"; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The process's signal state: the calling thread's mask and every
// disposition that can be read.
struct SignalState {
    sigset_t mask;
    std::array<struct sigaction, NSIG> actions;
    // Tells whether the entry of the same index in actions was filled. Index 0 stays unused, since
    // signal numbers start at 1.
    std::array<int, NSIG> readable;

    static SignalState Capture()
    {
        SignalState state{};
        // With a null new set the call changes nothing and only reports the mask of the calling
        // thread. Both captures of a comparison therefore have to run on the same thread.
        pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
        for (int signal = 1; signal < NSIG; ++signal) {
            // A null new action makes this a query. The C library may refuse signals that it keeps
            // for itself, so a failure is recorded as unreadable instead of ending the capture.
            state.readable[signal] = sigaction(signal, nullptr, &state.actions[signal]) == 0;
        }
        return state;
    }
};

void ExpectSameSignalState(const SignalState& before, const SignalState& after)
{
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(sigismember(&before.mask, signal), sigismember(&after.mask, signal))
            << "mask of signal " << signal;
        ASSERT_EQ(before.readable[signal], after.readable[signal]);
        // The entries of an unreadable signal are only the zeros from the initialization and say
        // nothing.
        if (!before.readable[signal]) {
            continue;
        }
        const struct sigaction& a = before.actions[signal];
        const struct sigaction& b = after.actions[signal];
        // Compared as plain pointers, so that a mismatch prints two addresses.
        EXPECT_EQ(reinterpret_cast<void*>(a.sa_handler), reinterpret_cast<void*>(b.sa_handler))
            << "handler of signal " << signal;
        EXPECT_EQ(a.sa_flags, b.sa_flags) << "flags of signal " << signal;
    }
}

class HttpPostTest : public ::testing::Test {
protected:
    // A server that breaks the connection must not kill the process, so the
    // tests run with SIGPIPE as an agent may have it: default and unblocked.
    void SetUp() override
    {
        ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask belongs to the thread, so this covers the thread that runs the test, which is
        // also the one that posts in most tests.
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr), 0);
    }

    // Meant for use after a post: a client that shields itself by ignoring SIGPIPE for the whole
    // process, and leaves it so, fails here.
    static void ExpectSigpipeDefault()
    {
        struct sigaction action;
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL);
    }
};

TEST_F(HttpPostTest, SucceedsExactlyOnTwoHundreds)
{
    struct Case {
        Behaviour behaviour;
        int status;
        bool expected;
    };
    // Success follows the status alone: any of the 2xx values passes, while redirects count as
    // failures just like 404 and 500.
    const Case cases[] = {
        {Behaviour::kRespond, 200, true},  {Behaviour::kRespond, 201, true},
        {Behaviour::kRespond, 204, true},  {Behaviour::kRespond, 404, false},
        {Behaviour::kRespond, 500, false}, {Behaviour::kRespond, 503, false},
        {Behaviour::kRespond, 302, false}, {Behaviour::kRedirect, 301, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        script.status = c.status;
        // A 204 answer carries no content by definition of HTTP, so no body is scripted for it.
        script.body = c.status == 204 ? "" : "reply " + std::to_string(c.status);
        script.location = "/elsewhere";
        LoopbackServer server(script);

        const Outcome outcome = Post(server.url(), R"({"version":1,"data":"00"})");
        EXPECT_EQ(outcome.ok, c.expected);
        // The body is handed over for failed statuses too, so a caller can read what the server
        // said about the error.
        EXPECT_EQ(outcome.response, script.body);
        // One request only: a redirect is not followed.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/update");
    }
}

TEST_F(HttpPostTest, BodyArrivesUnchangedAsJson)
{
    const std::string bodies[] = {
        R"({"version":1,"data":"0a1b2c"})",
        "",
        BinaryBody(5 * 1024 * 1024),
    };
    LoopbackServer server;
    for (const std::string& body : bodies) {
        SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
        // One server takes all the bodies, so each post is checked as one more request than before
        // it.
        const size_t before = server.requestCount();
        const Outcome outcome = Post(server.url(), body);
        EXPECT_TRUE(outcome.ok);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const LoopbackServer::Request& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/update");
        EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
        // The empty body must still announce a length of 0.
        EXPECT_EQ(request.header("Content-Length").value_or(""), std::to_string(body.size()));
        // HTTP clients may announce a large body with "Expect: 100-continue" and wait for the
        // server's consent; this one has to send the 5 MiB body without asking.
        EXPECT_FALSE(request.header("Expect").has_value());
        // A plain comparison keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(request.body == body);
    }
}

TEST_F(HttpPostTest, ClosedPortFailsAtOnce)
{
    const ClosedPort port;
    // The time-out is 30 seconds and the bound below 1 second, so the failure has to come from the
    // refused connection and not from waiting.
    const Outcome outcome = Post(port.url(), "{}", 30000);
    EXPECT_FALSE(outcome.ok);
    EXPECT_LT(outcome.elapsed, milliseconds(1000));
}

TEST_F(HttpPostTest, TimeOutBoundsTheWholeExchange)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
        size_t bodySize;
    };
    // The slow answer sends a byte every 20 ms, so the connection is never
    // idle for long, but the whole answer would take seconds.
    const Case cases[] = {
        {"never answers", Behaviour::kNeverAnswer, 100},
        {"never reads the body", Behaviour::kNeverReadBody, 5 * 1024 * 1024},
        {"answers byte by byte", Behaviour::kSlowRespond, 100},
        {"answers without end", Behaviour::kEndlessResponse, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        script.byteDelay = milliseconds(20);
        LoopbackServer server(script);

        const Outcome outcome = Post(server.url(), BinaryBody(c.bodySize), 500);
        EXPECT_FALSE(outcome.ok);
        // The lower bound shows that the time-out of 500 ms ended the post and not an early error;
        // the upper one leaves room for a busy machine.
        EXPECT_GE(outcome.elapsed, milliseconds(400));
        EXPECT_LE(outcome.elapsed, milliseconds(2000));
        // An answer without end must not grow the response while the clock runs.
        EXPECT_LE(outcome.response.size(), kResponseLimit);
    }
}

TEST_F(HttpPostTest, SlowAnswerWithinTheTimeOutSucceeds)
{
    LoopbackServer::Script script;
    script.behaviour = Behaviour::kSlowRespond;
    // The 17 bytes of the body need some 17 ms at this pace, far below the 10 seconds allowed:
    // slowness alone is no failure.
    script.byteDelay = milliseconds(1);
    script.body = "slow but complete";
    LoopbackServer server(script);

    const Outcome outcome = Post(server.url(), "{}", 10000);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.response, "slow but complete");
}

TEST_F(HttpPostTest, EndlessAnswerKeepsOnly64KiB)
{
    LoopbackServer server({Behaviour::kEndlessResponse});
    const Outcome outcome = Post(server.url(), "{}", 1000);
    EXPECT_FALSE(outcome.ok);
    EXPECT_LE(outcome.elapsed, milliseconds(3000));
    // The time-out makes the post fail, yet the response holds the first 65536 bytes. A failed
    // result does not mean an empty response.
    EXPECT_EQ(outcome.response, std::string(kResponseLimit, 'x'));
}

TEST_F(HttpPostTest, LargeAnswerIsCutAt64KiBAndStillSucceeds)
{
    LoopbackServer::Script script;
    script.body = BinaryBody(1024 * 1024);
    LoopbackServer server(script);

    const Outcome outcome = Post(server.url(), "{}");
    EXPECT_TRUE(outcome.ok);
    // What lies beyond the limit is dropped without failing the exchange. The binary pattern also
    // shows that the part kept is the beginning, unaltered.
    EXPECT_TRUE(outcome.response == script.body.substr(0, kResponseLimit));
}

TEST_F(HttpPostTest, ServerBreakingTheConnectionMidBodyFailsWithoutSignal)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
        size_t afterBytes;
    };
    const Case cases[] = {
        {"closes before reading", Behaviour::kCloseAfterBytes, 0},
        {"closes in the body", Behaviour::kCloseAfterBytes, 4096},
        {"resets in the body", Behaviour::kResetAfterBytes, 4096},
        {"resets deep in the body", Behaviour::kResetAfterBytes, 1024 * 1024},
    };
    // Larger than any of the break points, so the client still has data to send when the
    // connection goes. Writing to a broken connection is what raises SIGPIPE.
    const std::string body = BinaryBody(5 * 1024 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        script.closeAfterBytes = c.afterBytes;
        LoopbackServer server(script);

        const Outcome outcome = Post(server.url(), body, 10000);
        EXPECT_FALSE(outcome.ok);
        // Half the time-out: the break itself has to end the post.
        EXPECT_LT(outcome.elapsed, milliseconds(5000));
        ExpectSigpipeDefault();
    }
    // The handle that saw the broken connection serves the next post.
    LoopbackServer good;
    EXPECT_TRUE(Post(good.url(), body).ok);
}

TEST_F(HttpPostTest, SequentialPostsReuseOneConnection)
{
    LoopbackServer server;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Post(server.url(), "{\"n\":" + std::to_string(i) + "}").ok) << "post " << i;
    }
    // Holds only if each post reads its answer to the end and hands the connection on to the next.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.requestCount(), 20u);
}

// A forked child has its own connection: the kept-alive one is the parent's,
// and requests of two processes written into one connection corrupt each
// other. The parent keeps using its connection afterwards.
TEST_F(HttpPostTest, ForkedChildPostsOverAConnectionOfItsOwn)
{
    LoopbackServer server;
    ASSERT_TRUE(Post(server.url(), "{\"from\":\"parent\"}").ok);
    ASSERT_EQ(server.connectionCount(), 1u);

    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        _exit(Post(server.url(), "{\"from\":\"child\"}").ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto bound = Clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < bound) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_EQ(done, child) << "the child's post did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(server.connectionCount(), 2u) << "the child opened a connection of its own";

    ASSERT_TRUE(Post(server.url(), "{\"from\":\"parent again\"}").ok);
    EXPECT_EQ(server.connectionCount(), 2u) << "the parent's connection is still there";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, requests[2].connection);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[1].body, "{\"from\":\"child\"}");
}

TEST_F(HttpPostTest, ConnectionClosedByTheServerWhileIdleIsReplaced)
{
    LoopbackServer::Script script;
    script.idleTimeout = milliseconds(50);
    LoopbackServer server(script);
    EXPECT_TRUE(Post(server.url(), "{\"n\":1}").ok);
    // Wait until the server has closed the idle connection.
    for (int i = 0; i < 3000 && server.endedCount() < 1; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(server.endedCount(), 1u);
    EXPECT_TRUE(Post(server.url(), "{\"n\":2}").ok);
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(HttpPostTest, ConnectionIsClosedWhenEitherSideAsks)
{
    struct Case {
        const char* name;
        int keepAlive;
        bool serverKeepsAlive;
    };
    // Either side alone is enough: the client through its argument in the first case, the server
    // through its answer in the second. Three posts then need three connections.
    const Case cases[] = {
        {"keepAlive 0", 0, true},
        {"server answers Connection: close", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.keepAlive = c.serverKeepsAlive;
        LoopbackServer server(script);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Post(server.url(), "{}", 5000, c.keepAlive).ok) << "post " << i;
        }
        EXPECT_EQ(server.connectionCount(), 3u);
    }
}

TEST_F(HttpPostTest, RequireSuccessZeroAcceptsAnyCompletedExchange)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
        int status;
        int timeoutMs;
        bool expected;
    };
    // An error status or a redirect is a complete answer and counts as success here. With no
    // answer at all there is nothing to accept, so those cases still fail.
    const Case cases[] = {
        {"500", Behaviour::kRespond, 500, 5000, true},
        {"404", Behaviour::kRespond, 404, 5000, true},
        {"redirect", Behaviour::kRedirect, 301, 5000, true},
        {"no answer", Behaviour::kNeverAnswer, 200, 300, false},
        {"connection closed", Behaviour::kCloseAfterBytes, 200, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        script.status = c.status;
        script.closeAfterBytes = 10;
        LoopbackServer server(script);
        EXPECT_EQ(Post(server.url(), "{}", c.timeoutMs, 1, 0).ok, c.expected);
    }
    const ClosedPort port;
    EXPECT_FALSE(Post(port.url(), "{}", 5000, 1, 0).ok);
}

TEST_F(HttpPostTest, RefusesWhatItCannotPostWithoutConnecting)
{
    LoopbackServer server;
    // Has no scheme, so that the cases can put different ones in front of the address of a live
    // server. An attempt to connect in spite of the scheme would show in its count.
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(server.port()) + "/update";
    struct Case {
        std::string url;
        int timeoutMs;
    };
    const Case cases[] = {
        {server.url(), 0},
        {server.url(), -1},
        {"https://" + hostAndPath, 5000},
        {"ftp://" + hostAndPath, 5000},
        {"file:///etc/hostname", 5000},
        {hostAndPath, 5000},
        {"http://", 5000},
        {"", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " within " + std::to_string(c.timeoutMs) + " ms");
        std::string response = "untouched";
        // Called directly and not through the wrapper, because the response has to hold a marker
        // that a refused call leaves alone.
        EXPECT_FALSE(GetHttpInstance()->HttpPost(c.url, "{}", response, c.timeoutMs, 1, 1));
        EXPECT_EQ(response, "untouched");
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    // The scheme is a name, in any case.
    EXPECT_TRUE(Post("HTTP://" + hostAndPath, "{}").ok);
}

TEST_F(HttpPostTest, ConcurrentPostsAllSucceedOnFewConnections)
{
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 10;
    LoopbackServer server;
    // Each thread adds to its own element only, and the elements are read after the joins, so no
    // lock is needed.
    std::array<int, kThreads> succeeded{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPostsEach; ++i) {
                // Sizes differ for every post, from 1000 up to 1000 + 700 + 9 = 1709 bytes.
                succeeded[t] += Post(server.url(), BinaryBody(1000 + t * 100 + i), 10000).ok;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(succeeded[t], kPostsEach) << "thread " << t;
    }
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kPostsEach));
    EXPECT_GE(server.connectionCount(), 1u);
    // Eighty posts on at most eight connections: a thread that finds no idle connection may open
    // one, but later posts have to reuse them.
    EXPECT_LE(server.connectionCount(), static_cast<size_t>(kThreads));
}

TEST_F(HttpPostTest, SignalMaskAndDispositionsStayAsTheyWere)
{
    // The posts below take four ways through the client: success, a reset in the body, a time-out
    // and a refused connection. The servers are gone before the second capture.
    const SignalState before = SignalState::Capture();
    {
        LoopbackServer good;
        EXPECT_TRUE(Post(good.url(), BinaryBody(100000)).ok);
        LoopbackServer::Script breaking;
        breaking.behaviour = Behaviour::kResetAfterBytes;
        breaking.closeAfterBytes = 1000;
        LoopbackServer broken(breaking);
        EXPECT_FALSE(Post(broken.url(), BinaryBody(1024 * 1024)).ok);
        LoopbackServer silent({Behaviour::kNeverAnswer});
        EXPECT_FALSE(Post(silent.url(), "{}", 200).ok);
        const ClosedPort port;
        EXPECT_FALSE(Post(port.url(), "{}").ok);
    }
    ExpectSameSignalState(before, SignalState::Capture());
}

TEST(HttpInstanceTest, IsOneObjectForEveryThread)
{
    IHttpClient* const mine = GetHttpInstance();
    ASSERT_NE(mine, nullptr);
    IHttpClient* theirs = nullptr;
    // The join comes before the comparison, so the other thread has finished writing the pointer
    // when it is read.
    std::thread([&] { theirs = GetHttpInstance(); }).join();
    EXPECT_EQ(theirs, mine);
}

}  // namespace
