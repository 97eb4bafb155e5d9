// The HTTP layer on its own, in process, against a test's bare sockets.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "RawHttp.h"
#include "TempDir.h"

namespace {

using namespace http;

using namespace std::chrono_literals;

// Content-Length is counted from the body, so the framing fits whatever a test sends. What is
// given as extra goes in as it is and must be whole header lines, each with its CR LF, as in
// "X-In: seen\r\n".
std::string Post(const std::string& path, const std::string& body, const std::string& extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Echoes method, path, query and body; answers later, from a thread of its
// own, when the path says "/later".
class HttpServerTest : public ::testing::Test {
protected:
    void Start(http::HttpLimits limits = {}, http::HttpHeadScreen screen = nullptr)
    {
        m_server = std::make_unique<http::HttpServer>(
            limits,
            [this](http::HttpRequest request, http::HttpResponderPtr responder) {
                // Counted before any path is looked at, so the number tells how many requests got
                // past the framing checks and the screen. Tests also poll it to learn that a
                // request has reached the handler.
                ++m_handled;
                if (request.path == "/drop") {
                    // The last reference to the responder goes with this return; the server then
                    // answers 500 by itself.
                    return;  // the responder goes unanswered
                }
                if (request.path == "/file") {
                    HttpResponse response;
                    std::string error;
                    // Opened anew for each request, so a file removed in the meantime gives a null
                    // body and the 404 below instead of old content.
                    response.file = HttpFileBody::Open(m_filePath, error);
                    responder->Send(response.file == nullptr ? HttpResponse::Text(404, error)
                                                             : std::move(response));
                    return;
                }
                if (request.path == "/never") {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Keeping the responder alive is what leaves the request open: letting go of
                    // it would answer 500. The test, or the server's stop, ends the wait.
                    m_kept.push_back(responder);
                    return;
                }
                // An empty query and argument leave their blanks behind: a body "two" sent to /now
                // comes back as "POST /now ?  two", with two blanks after the question mark.
                http::HttpResponse response = http::HttpResponse::Text(
                    200, request.method + " " + request.path + " ?" + request.query + " " +
                             request.Arg("a") + " " + request.body);
                response.headers.emplace_back("X-Echo", request.Header("x-in"));
                if (request.path != "/later") {
                    responder->Send(std::move(response));
                    return;
                }
                // The thread holds copies of the responder and the response and nothing of the
                // fixture, so being detached it may still run when the test is over.
                std::thread([responder, response]() mutable {
                    std::this_thread::sleep_for(100ms);
                    responder->Send(std::move(response));
                }).detach();
            },
            std::move(screen));
        std::string error;
        // Port 0 lets the system choose a free port, so the number can be read only after Listen
        // has succeeded.
        ASSERT_TRUE(m_server->Listen("127.0.0.1", 0, error)) << error;
        m_port = m_server->port();
    }

    void TearDown() override
    {
        // The stop must come before the members are destroyed. m_server is declared first and so
        // goes last, when the mutex and the list its handler uses are already gone. Some tests
        // have stopped the server themselves by then, so this may be a second Stop.
        if (m_server != nullptr) {
            m_server->Stop();
        }
    }

    std::unique_ptr<http::HttpServer> m_server;
    int m_port = -1;
    std::atomic<int> m_handled{0};
    std::mutex m_mutex;
    std::vector<HttpResponderPtr> m_kept;
    std::string m_filePath;  // what /file answers
};

TEST_F(HttpServerTest, AnswersFromAnotherThreadWithTheHandlersHeaders)
{
    Start();
    const RawExchange exchange =
        RawRequest(m_port, Post("/later?a=%41b&c", "body!", "X-In: seen\r\n"));
    EXPECT_EQ(StatusOf(exchange.reply), 200) << exchange.reply;
    // The query arrives as it was sent, with %41 in it, while Arg decodes it: "%41b" becomes "Ab".
    // The line feed at the end is not in the request; the text response adds it.
    EXPECT_EQ(BodyOf(exchange.reply), "POST /later ?a=%41b&c Ab body!\n");
    EXPECT_NE(exchange.reply.find("X-Echo: seen\r\n"), std::string::npos) << exchange.reply;
}

TEST_F(HttpServerTest, SendsAFileBodyWholeAndKeepsTheConnectionsFraming)
{
    TempDir dir;
    m_filePath = dir.file("body");
    Start();
    // Empty, one byte, and more than every buffer between the file and the
    // client; each followed on the same connection by another request.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{3} * 1024 * 1024 + 7}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The term i / 4096 shifts the pattern from one 4096-byte block to the next: byte 0 is
            // 0 and byte 4096 is 1. Without it all blocks would be alike, and one sent twice or
            // out of turn would not show.
            content[i] = static_cast<char>(i * 7 + i / 4096);
        }
        {
            // The inner scope closes the stream, so that everything is in the file before the
            // server opens it.
            std::ofstream out(m_filePath, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        RawOptions options;
        options.replies = 2;
        const RawExchange exchange = RawRequest(
            m_port, "GET /file HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n",
            options);
        SCOPED_TRACE(size);
        EXPECT_EQ(StatusOf(exchange.reply), 200);
        EXPECT_NE(exchange.reply.find("Content-Length: " + std::to_string(size) + "\r\n"),
                  std::string::npos);
        // Compared as a truth value because EXPECT_EQ would print both bodies, over 3 MB each,
        // when they differ.
        EXPECT_TRUE(BodyOf(exchange.reply) == content) << "the body differs";
        // The next answer starts right after the body's last byte.
        const size_t next = exchange.reply.find("\r\n\r\n") + 4 + size;
        ASSERT_LE(next, exchange.reply.size());
        EXPECT_EQ(StatusOf(exchange.reply.substr(next)), 200);
        EXPECT_NE(exchange.reply.find("GET /after ?", next), std::string::npos);
    }
    // Gone before the request: the handler's own answer.
    std::remove(m_filePath.c_str());
    EXPECT_EQ(StatusOf(RawRequest(m_port, "GET /file HTTP/1.1\r\nHost: t\r\n\r\n").reply), 404);
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderAndAHalfClosedClient)
{
    Start();
    // The answers to the first and third request are ready 100 ms late, the second's at once. A
    // server that sent answers as they became ready would put "two" before "one".
    const std::string pipelined = Post("/later", "one") + Post("/now", "two") +
                                  Post("/later", "three") +
                                  "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    RawOptions all;
    all.replies = 4;
    const RawExchange exchange = RawRequest(m_port, pipelined, all);
    EXPECT_EQ(StatusesOf(exchange.reply), (std::vector<int>{200, 200, 200, 200}));
    const size_t one = exchange.reply.find("POST /later ?  one");
    const size_t two = exchange.reply.find("POST /now ?  two");
    const size_t three = exchange.reply.find("POST /later ?  three");
    const size_t last = exchange.reply.find("GET /last ? ");
    ASSERT_NE(last, std::string::npos) << exchange.reply;
    // This also proves that all four were found: a missing text gives npos, the largest value, and
    // last is known not to be npos.
    EXPECT_TRUE(one < two && two < three && three < last) << exchange.reply;

    // The client has finished sending well before the answer is ready, 100 ms later. The end of
    // its input must not be taken for the end of the connection.
    RawOptions halfClose;
    halfClose.halfClose = true;
    const RawExchange halfClosed = RawRequest(m_port, Post("/later", "after"), halfClose);
    EXPECT_EQ(StatusOf(halfClosed.reply), 200) << halfClosed.reply;
    EXPECT_NE(halfClosed.reply.find("after"), std::string::npos);
}

struct FramingCase {
    const char* label;
    // Cases with a NUL add it as a string of its own, since within a literal it would end the
    // request there.
    std::string request;
    int status;
};

TEST_F(HttpServerTest, RefusesAmbiguousFramingBeforeTheHandler)
{
    Start();
    const std::string body = "0123456789";
    const std::string length = "Content-Length: 10\r\n";
    std::string manyHeaders;
    // These lines come to less than 600 bytes together, so it is their number that is refused. The
    // 40 KB line further down is the opposite: few lines, too many bytes.
    for (int i = 0; i < 65; ++i) {
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    }
    const FramingCase cases[] = {
        {"two Content-Length headers",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n" + body,
         400},
        {"the same Content-Length twice",
         "POST /x HTTP/1.1\r\nHost: t\r\n" + length + length + "\r\n" + body, 400},
        {"Transfer-Encoding with a blank before the colon",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n" + length + "\r\n" + body,
         400},
        {"Transfer-Encoding and Content-Length",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + length + "\r\na\r\n" +
             body + "\r\n0\r\n\r\n",
         400},
        {"chunked", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         411},
        {"a header line without a colon",
         "POST /x HTTP/1.1\r\nHost: t\r\nNoColonHere\r\n" + length + "\r\n" + body, 400},
        {"NUL in a header name",
         "POST /x HTTP/1.1\r\nHost: t\r\nX-A" + std::string(1, '\0') + "B: v\r\n" + length +
             "\r\n" + body,
         400},
        {"NUL in a header value",
         "POST /x HTTP/1.1\r\nHost: t\r\nX-A: v" + std::string(1, '\0') + "w\r\n" + length +
             "\r\n" + body,
         400},
        {"a folded header line",
         "POST /x HTTP/1.1\r\nHost: t\r\nX-A: v\r\n w\r\n" + length + "\r\n" + body, 400},
        {"a folded Content-Length",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n 0\r\n\r\n" + body, 400},
        {"a bare CR in a header value",
         "POST /x HTTP/1.1\r\nHost: t\r\nX-A: v\rw\r\n" + length + "\r\n" + body, 400},
        {"HTTP/1.1 without Host", "POST /x HTTP/1.1\r\n" + length + "\r\n" + body, 400},
        {"two Host headers", "POST /x HTTP/1.1\r\nHost: t\r\nHost: u\r\n" + length + "\r\n" + body,
         400},
        {"a Content-Length with a sign",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: +10\r\n\r\n" + body, 400},
        {"65 header lines", "GET /x HTTP/1.1\r\nHost: t\r\n" + manyHeaders + "\r\n", 431},
        {"a 40 KB header line",
         "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
        {"HTTP/1.0 without Host", "POST /x HTTP/1.0\r\n" + length + "\r\n" + body, 200},
    };
    RawOptions untilClosed;
    untilClosed.replies = 0;
    untilClosed.wait = 5s;
    for (const FramingCase& c : cases) {
        // Only the refused cases are followed until the server closes. The accepted one ends with
        // its answer, as nothing here asks for that connection to be closed.
        const RawExchange exchange =
            RawRequest(m_port, c.request, c.status == 200 ? RawOptions{} : untilClosed);
        EXPECT_EQ(StatusOf(exchange.reply), c.status) << c.label << ": " << exchange.reply;
        if (c.status != 200) {
            EXPECT_TRUE(exchange.closed) << c.label;
        }
    }
    // Just one case in the table expects 200, so a count of 1 means that no refused request got as
    // far as the handler.
    EXPECT_EQ(m_handled.load(), 1);

    // A refused head after good pipelined requests: they are answered
    // first, and nothing after it reaches the handler.
    const std::string mixed = Post("/now", "first") + Post("/now", "second") +
                              "POST /x HTTP/1.1\r\nHost: t\r\nX-A: v\r\n w\r\n" + length + "\r\n" +
                              body + Post("/now", "never");
    const RawExchange exchange = RawRequest(m_port, mixed, untilClosed);
    EXPECT_EQ(StatusesOf(exchange.reply), (std::vector<int>{200, 200, 400})) << exchange.reply;
    EXPECT_EQ(exchange.reply.find("never"), std::string::npos);
    // One from the table and the two good requests in front of the refused head.
    EXPECT_EQ(m_handled.load(), 3);
}

// Each refused request gets exactly one answer, whatever of its body was
// sent behind it.
TEST_F(HttpServerTest, AnswersARefusedRequestOnce)
{
    Start();
    const FramingCase cases[] = {
        {"HTTP/1.1 without Host, with a body", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         400},
        {"a Content-Length with a trailing blank",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5 \r\n\r\nhello", 400},
        {"a Content-Length with a trailing tab",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\t\r\n\r\nhello", 400},
        {"two Content-Encoding headers",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Encoding: identity\r\nContent-Encoding: "
         "gzip\r\nContent-Length: 5\r\n\r\nhello",
         400},
        {"an HTTP/2 request line", "GET /x HTTP/2\r\nHost: t\r\n\r\n", 400},
        {"a request line without a version", "GET /x\r\nHost: t\r\n\r\n", 400},
        {"a request line with a blank too many", "GET /x  HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"a request line of one word", "GARBAGE\r\nHost: t\r\n\r\n", 400},
        {"a NUL escaped in the path", Post("/x%00", "hello"), 400},
        {"an escaped letter in the path", Post("/%78", "hello"), 400},
        {"a broken escape in the path", Post("/x%2", "hello"), 400},
        {"a broken escape in the path", Post("/x%zz", "hello"), 400},
    };
    RawOptions untilClosed;
    untilClosed.replies = 0;
    untilClosed.wait = 5s;
    for (const FramingCase& c : cases) {
        const RawExchange exchange = RawRequest(m_port, c.request, untilClosed);
        // The list must hold exactly one status. If the server took up reading again behind the
        // refused head, the "hello" left there would pass for another request and draw a second
        // answer.
        EXPECT_EQ(StatusesOf(exchange.reply), std::vector<int>{c.status})
            << c.label << ": " << exchange.reply;
        EXPECT_TRUE(exchange.closed) << c.label;
    }
    EXPECT_EQ(m_handled.load(), 0);

    // An escape of what a path may not hold as it is still names a path.
    const RawExchange spaced = RawRequest(m_port, Post("/a%20b%3Ac", "x"));
    EXPECT_EQ(StatusOf(spaced.reply), 200) << spaced.reply;
    EXPECT_EQ(BodyOf(spaced.reply), "POST /a b:c ?  x\n");
}

TEST_F(HttpServerTest, ScreensHeadsAndAnswersDroppedRespondersWith500)
{
    // The screen sees the head alone. Returning true refuses the request with the response it
    // filled in, and the handler is not called; false lets the request through.
    Start({}, [](const http::HttpRequestHead& head, http::HttpResponse& refusal) {
        if (head.path == "/refused") {
            refusal = http::HttpResponse::Text(404, "no such page");
            return true;
        }
        return false;
    });
    EXPECT_EQ(StatusOf(RawRequest(m_port, Post("/refused", "x")).reply), 404);
    EXPECT_EQ(StatusOf(RawRequest(m_port, Post("/drop", "x")).reply), 500);
    // Only /drop was counted; /refused ended at the screen.
    EXPECT_EQ(m_handled.load(), 1);
}

TEST_F(HttpServerTest, ClosesARequestPastItsDeadlineWhileOthersAreAnswered)
{
    http::HttpLimits limits;
    limits.requestDeadlineSeconds = 2;
    Start(limits);
    const int slow = ConnectLoopback(m_port);
    ASSERT_GE(slow, 0);
    // The request is 58 bytes long, so at one byte every 100 ms it would need nearly 6 s, well
    // past the deadline of 2 s.
    const std::string request = Post("/now", "dripping");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte every 100 ms keeps an idle timer happy, not the deadline.
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        // Once the server has closed, a send may fail. MSG_NOSIGNAL turns that into an error here,
        // where SIGPIPE would end the whole test program.
        if (::send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        // Asked on a new connection between any two bytes of the slow one, to show that the wait
        // for it holds up nobody else.
        EXPECT_EQ(StatusOf(RawRequest(m_port, Post("/now", "honest")).reply), 200);
        char byte;
        const ssize_t got = ::recv(slow, &byte, 1, MSG_DONTWAIT);
        // A return of 0 is an orderly close and an error other than EAGAIN a broken connection.
        // EAGAIN only says that nothing has arrived yet.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed = true;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(slow);
    EXPECT_TRUE(closed);
    // The lower bound shows that it was the deadline that closed the connection and not a refusal
    // at the first bytes.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 8.0);
    EXPECT_GE(m_server->Stats().deadlineClosed, 1u);
}

// Whether the server closed fd within 10 s; what it sends is dropped.
bool ClosedWithin10s(int fd)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        // Short waits, so that the time limit is looked at again even when nothing arrives.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
    }
    return false;
}

// The newcomer may land on the library's thread that still counts the idle
// connection: it must be answered all the same, and so must the request
// kept waiting. Every exchange has a bounded wait, so that a fault fails.
TEST_F(HttpServerTest, AtTheLimitAnIdleConnectionGivesWayNotOneAwaitingItsAnswer)
{
    HttpLimits limits;
    limits.maxConnections = 2;
    Start(limits);
    RawOptions bounded;
    bounded.wait = 20s;
    RawExchange awaited;
    std::thread client(
        [this, &awaited, bounded] { awaited = RawRequest(m_port, Post("/never", "x"), bounded); });
    // The request must be with the handler before the next connection opens. Until then its own
    // connection could pass for an idle one and be the one to go.
    for (int i = 0; i < 500 && m_handled.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // EXPECT and not ASSERT while the client thread runs: ASSERT would return from the test and
    // destroy a thread not yet joined, which ends the program.
    EXPECT_EQ(m_handled.load(), 1);
    const int idle = ConnectLoopback(m_port);
    EXPECT_GE(idle, 0);
    // Wherever the idle one stands, the newcomer finds room.
    const RawExchange newcomer = RawRequest(m_port, Post("/now", "new"), bounded);
    EXPECT_EQ(StatusOf(newcomer.reply), 200)
        << newcomer.reply << (newcomer.closed ? " (closed)" : " (no answer)");
    EXPECT_TRUE(idle >= 0 && ClosedWithin10s(idle));
    ::close(idle);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_kept.size(), 1u);
        if (!m_kept.empty()) {
            // Only now does the first client get its answer, which shows that its connection
            // outlived the newcomer's arrival.
            m_kept.front()->Send(HttpResponse::Text(200, "kept waiting"));
        }
    }
    client.join();
    EXPECT_EQ(StatusOf(awaited.reply), 200) << awaited.reply;
    EXPECT_NE(awaited.reply.find("kept waiting"), std::string::npos) << awaited.reply;
    EXPECT_EQ(m_server->Stats().idleEvicted, 1u);
}

TEST_F(HttpServerTest, ClosesABodyBelowTheMinimumRateAndTakesOnesAbove)
{
    HttpLimits limits;
    // With a window of 2 s a body has to bring about 2,000 bytes per window. The slow client sends
    // some 4 bytes in that time, the steady one about 24,000.
    limits.minBodyBytesPerSecond = 1000;
    limits.bodyRateWindowSeconds = 2;
    Start(limits);
    const std::string head = "POST /now HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n";
    const int slow = ConnectLoopback(m_port);
    const int steady = ConnectLoopback(m_port);
    ASSERT_TRUE(slow >= 0 && steady >= 0);
    ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::send(steady, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    // 2 bytes a second and 12,000 against a minimum of 1,000, for 5 s.
    const std::string part(6000, 's');
    bool slowClosed = false;
    for (int tick = 0; tick < 10; ++tick) {
        std::this_thread::sleep_for(500ms);
        slowClosed = slowClosed || ::send(slow, "s", 1, MSG_NOSIGNAL) != 1;
        ASSERT_EQ(::send(steady, part.data(), part.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(part.size()));
    }
    // A send can still succeed locally after the server has closed, so if none failed the socket
    // itself is watched for the close.
    EXPECT_TRUE(slowClosed || ClosedWithin10s(slow));
    std::string reply;
    char buffer[4096];
    // At most 200 waits of 50 ms, so a missing answer fails the check below after about 10 s
    // instead of hanging the test.
    for (int i = 0; i < 200 && reply.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd ready{steady, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            const ssize_t got = ::recv(steady, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    ::close(slow);
    ::close(steady);
    EXPECT_EQ(m_server->Stats().slowBodyClosed, 1u);
    // Its share of the memory for bodies is back: a body as large is taken.
    EXPECT_EQ(StatusOf(RawRequest(m_port, Post("/now", std::string(60000, 'b'))).reply), 200);
}

TEST_F(HttpServerTest, TakesTheConnectionsThatFitTheDescriptorLimitAndSaysSo)
{
    HttpLimits limits;
    limits.maxConnections = 100000000;  // over any descriptor limit
    // Built here and not through Start, because the observer has to be in place before Listen,
    // which gives the notice. Kept in m_server all the same, so that TearDown stops it.
    m_server = std::make_unique<HttpServer>(limits, [](HttpRequest, HttpResponderPtr responder) {
        responder->Send(HttpResponse::Text(200, "fits"));
    });
    std::vector<std::string> notices;
    m_server->SetNoticeObserver([&notices](const std::string& text) { notices.push_back(text); });
    std::string error;
    ASSERT_TRUE(m_server->Listen("127.0.0.1", 0, error)) << error;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices.front().find("leaves room for"), std::string::npos) << notices.front();
    // The notice names the number asked for as well, so that whoever reads it can tell which
    // setting was cut down.
    EXPECT_NE(notices.front().find("not 100000000"), std::string::npos) << notices.front();
    EXPECT_EQ(StatusOf(RawRequest(m_server->port(), Post("/now", "x")).reply), 200);
}

TEST_F(HttpServerTest, StopAnswersAnAwaitedRequestWith503)
{
    http::HttpLimits limits;
    // The handler keeps /never unanswered, so the stop waits out this one second and then answers
    // in its place.
    limits.stopGraceSeconds = 1;
    Start(limits);
    std::thread client([this] {
        const RawExchange exchange = RawRequest(m_port, Post("/never", "x"));
        EXPECT_EQ(StatusOf(exchange.reply), 503) << exchange.reply;
    });
    // Stopping earlier could meet the request before the handler has it, and then there would be
    // nothing awaited to answer.
    for (int i = 0; i < 3000 && m_handled.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    m_server->Stop();
    client.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_EQ(m_kept.size(), 1u);
    // The responder outlives both the exchange and the stop. A late Send must find that its
    // request has been answered and leave the closed connection alone.
    m_kept.front()->Send(http::HttpResponse::Text(200, "too late"));  // does nothing
}

// A keep-alive client that asks again while the server stops is answered at
// once, and a handler's answer after the stop touches no connection.
TEST_F(HttpServerTest, RequestDuringTheStopIsRefusedAndLateAnswersAreDropped)
{
    http::HttpLimits limits;
    // Long enough that the stop is still waiting for /never while the
    // client asks, however slow the machine.
    limits.stopGraceSeconds = 10;
    Start(limits);
    std::thread held([this] { RawRequest(m_port, Post("/never", "x")); });
    const int fd = ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const auto exchange = [fd](const std::string& request) {
        // EXPECT, since ASSERT works only in functions that return void and this one returns the
        // reply.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string reply;
        char buffer[4096];
        for (int i = 0; i < 100 && reply.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                reply.append(buffer, static_cast<size_t>(got));
            }
        }
        return reply;
    };
    EXPECT_EQ(StatusOf(exchange(Post("/first", "a"))), 200);
    // Both /never and /first must have been counted. With /first already answered, this waits for
    // /never, the request that holds the stop open.
    for (int i = 0; i < 3000 && m_handled.load() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Stop blocks for up to the whole grace, so it runs in a thread of its own while this one goes
    // on asking.
    std::thread stopper([this] { m_server->Stop(); });
    // Asked again until the stop has begun (answered as usual before that);
    // the stop waits out its grace for /never meanwhile.
    std::string reply;
    // Set anew on each try, so that in the end it holds the time of the last exchange alone, the
    // refused one.
    auto took = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 40 && StatusOf(reply) != 503; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        reply = exchange(Post("/later", "b"));
        took = std::chrono::steady_clock::now() - asked;
        // Anything but 200 ends the loop, an empty reply included, so the check below reports what
        // really came.
        if (StatusOf(reply) != 200) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(StatusOf(reply), 503) << reply;
    // At once, not at the end of the grace.
    EXPECT_LT(took, 5s);
    // The stop's end also answers /never, which lets the held client return; joining in this order
    // waits for nothing that is still to be triggered.
    stopper.join();
    held.join();
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_EQ(m_kept.size(), 1u);
    m_kept.front()->Send(http::HttpResponse::Text(200, "after the stop"));  // does nothing
}

}  // namespace
