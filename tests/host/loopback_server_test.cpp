/*
 * Drives a LoopbackServer over plain TCP, one script per server, to check how it parses requests,
 * how fast it stops and how it drops a connection. Each test sets up a script, starts the server,
 * then connects a RawClient to the port the server reports. The client reads only when told to, so
 * a test can leave the server stuck in the middle of an exchange. What the server recorded is
 * asked for after waitForRequests, as parsing goes on while the test runs.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "LoopbackServer.h"

namespace {

using Behaviour = LoopbackServer::Behaviour;
using std::chrono::milliseconds;

// A raw client socket that sends what it is told and reads only on demand.
class RawClient {
public:
    // A failed connect is reported as a test failure but does not stop the constructor, so the
    // checks after it fail as well.
    explicit RawClient(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { close(m_fd); }

    void send(const std::string& data)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. One call must take all the bytes, as there is
        // no loop for a partial send.
        EXPECT_EQ(::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }

    // Reads until the text holds `until` or a second passed.
    std::string receive(const std::string& until)
    {
        std::string text;
        timeval wait{1, 0};
        // The limit applies to each recv on its own, so an answer that trickles in can keep the
        // call going for longer than a second.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        while (text.find(until) == std::string::npos) {
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            // End of stream, error and time-out all end the loop alike, and the caller gets
            // whatever text came before.
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // Reads and discards until the connection ends or timeout passes; the
    // errno of the read that failed, 0 for an orderly end, -1 on time-out.
    int drainUntilEnd(milliseconds timeout)
    {
        // Waits of 100 ms let the loop look at the deadline even when nothing arrives, so the call
        // overruns its timeout by about one such wait at most.
        timeval wait{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[16384];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got == 0) {
                return 0;
            }
            // EAGAIN is the 100 ms wait running out and EINTR a signal; neither says anything
            // about the connection, so the loop goes on.
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                return errno;
            }
        }
        return -1;
    }

private:
    int m_fd;
};

TEST(LoopbackServerTest, ReadsPipelinedRequestsOnOneConnection)
{
    LoopbackServer::Script script;
    script.body = "fine";
    LoopbackServer server(script);
    RawClient client(server.port());
    // Both requests leave in one send, so the server has to use Content-Length to find where
    // "hello" ends and the second request begins.
    client.send(
        "POST /first HTTP/1.1\r\nHost: x\r\nX-Trace:  a b \r\nContent-Length: 5\r\n\r\nhello"
        "POST /second HTTP/1.1\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(server.waitForRequests(2, milliseconds(2000)));
    // The marker joins the end of the first body to the start of the second status line, so
    // finding it shows that both answers came, in order and with nothing in between.
    const std::string answers = client.receive("fineHTTP/1.1 200 OK");
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK\r\n"), 0u) << answers;
    EXPECT_NE(answers.find("fineHTTP/1.1 200 OK\r\n"), std::string::npos) << answers;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/first");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    // The header was sent as X-Trace with blanks around its value: the lookup must ignore case,
    // and trimming must keep the inner space.
    EXPECT_EQ(requests[0].header("x-trace").value_or(""), "a b");
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_EQ(requests[1].target, "/second");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[0].connection, 1u);
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(LoopbackServerTest, StopsPromptlyWhateverTheClientDoes)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
    };
    const Case cases[] = {
        {"idle keep-alive", Behaviour::kRespond},
        {"never answers", Behaviour::kNeverAnswer},
        {"never reads the body", Behaviour::kNeverReadBody},
        {"answers slowly", Behaviour::kSlowRespond},
        {"answers without end to a client that does not read", Behaviour::kEndlessResponse},
        {"waits for bytes that never come", Behaviour::kCloseAfterBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        // The delay equals the time allowed for stopping, so a server that sleeps through it fails
        // the check. The byte count, 1048576, is far more than the request sends, so that case is
        // still waiting when the server goes.
        script.byteDelay = milliseconds(1000);
        script.closeAfterBytes = 1 << 20;
        // Held by pointer so that the destructor runs inside the timed stretch, while the client
        // is still connected.
        auto server = std::make_unique<LoopbackServer>(script);
        RawClient client(server->port());
        client.send("POST /update HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
        // Gives the server time to take the request and settle into its behaviour before it is
        // destroyed.
        std::this_thread::sleep_for(milliseconds(100));

        const auto start = std::chrono::steady_clock::now();
        server.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    }
}

TEST(LoopbackServerTest, HangsUpWithAResetAfterItsDelay)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
        const char* request;
    };
    // The second request promises 100000 bytes and sends 3, so its body is never complete.
    const Case cases[] = {
        {"never answers", Behaviour::kNeverAnswer,
         "POST /update HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        {"never reads the body", Behaviour::kNeverReadBody,
         "POST /update HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"},
        {"answers without end", Behaviour::kEndlessResponse,
         "POST /update HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
    };
    constexpr milliseconds kHangUp(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer::Script script;
        script.behaviour = c.behaviour;
        script.hangUpAfter = kHangUp;
        LoopbackServer server(script);
        RawClient client(server.port());
        const auto start = std::chrono::steady_clock::now();
        client.send(c.request);
        // Reading all the while keeps an endless answer flowing. An orderly close gives 0 and no
        // close at all gives -1, so both fail here.
        EXPECT_EQ(client.drainUntilEnd(milliseconds(3000)), ECONNRESET);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, kHangUp);
        EXPECT_LT(elapsed, kHangUp + milliseconds(1500));
    }
}

}  // namespace
