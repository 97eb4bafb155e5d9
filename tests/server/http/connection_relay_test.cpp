// The relay on its own: a test's sockets as the clients, and the ends it
// hands over read and written by the test as the parser would.

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionRelay.h"
#include "ListenSocket.h"
#include "RawHttp.h"

namespace {

using namespace http;

using http::ConnectionRelay;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRequest = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Reads what fd has until want bytes are in, the peer closed, or 5 s.
std::string ReadUpTo(int fd, size_t want)
{
    std::string text;
    const auto until = Clock::now() + 5s;
    while (text.size() < want && Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Whether the peer of fd closes within 5 s (what it sends meanwhile is
// dropped).
bool Closes(int fd)
{
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
    }
    return false;
}

// Whether the peer of fd is still there after a short look.
bool StaysOpen(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) == 0) {
        return true;
    }
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

class ConnectionRelayTest : public ::testing::Test {
protected:
    void Start(size_t maxConnections)
    {
        std::string error;
        ASSERT_TRUE(BindListenSocket("127.0.0.1", 0, 64, m_listen, error)) << error;
        ConnectionRelay::Limits limits;
        limits.maxHeadBytes = 1024;
        limits.maxConnections = maxConnections;
        ConnectionRelay::Callbacks callbacks;
        callbacks.handover = [this](int fd, const sockaddr*, socklen_t) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_refuseHandover) {
                ::close(fd);  // as the parser does with an end it refuses
                return false;
            }
            m_handed.push_back(fd);
            return true;
        };
        callbacks.refused = [this](int status, const std::string&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_refusals.push_back(status);
        };
        callbacks.busy = [this](int fd) {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_busy.count(fd) > 0;
        };
        callbacks.notice = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notices.push_back(text);
        };
        m_relay = std::make_unique<ConnectionRelay>(m_listen.fd, limits, std::move(callbacks));
        ASSERT_TRUE(m_relay->Start(error)) << error;
    }

    void TearDown() override
    {
        if (m_relay != nullptr) {
            m_relay->Stop();
        }
        for (const int fd : m_clients) {
            ::close(fd);
        }
        for (const int fd : m_handed) {
            ::close(fd);
        }
        if (m_listen.fd >= 0) {
            ::close(m_listen.fd);
        }
    }

    // A new client; its end at the parser, or -1 when none was handed over.
    int Connect(int& client)
    {
        const size_t before = Handed();
        client = ConnectLoopback(m_listen.port);
        m_clients.push_back(client);
        for (int i = 0; i < 250 && Handed() == before; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handed.size() > before ? m_handed.back() : -1;
    }

    size_t Handed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handed.size();
    }

    void SetBusy(int fd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy.insert(fd);
    }

    ListenSocket m_listen;
    std::unique_ptr<ConnectionRelay> m_relay;
    std::mutex m_mutex;
    std::vector<int> m_handed;
    std::vector<int> m_clients;
    std::vector<int> m_refusals;
    std::vector<std::string> m_notices;
    std::set<int> m_busy;
    bool m_refuseHandover = false;
};

void Send(int fd, const std::string& text)
{
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

TEST_F(ConnectionRelayTest, PassesBytesBothWaysAndAnswersARefusedHeadAfterThem)
{
    Start(8);
    int client = -1;
    const int parser = Connect(client);
    ASSERT_GE(parser, 0);
    // A body that looks like a head end and holds a NUL goes as it is.
    const std::string body =
        "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n" + std::string("\r\n\0x", 4);
    Send(client, kRequest + body);
    EXPECT_EQ(ReadUpTo(parser, kRequest.size() + body.size()), kRequest + body);
    Send(parser, kAnswer);
    EXPECT_EQ(ReadUpTo(client, kAnswer.size()), kAnswer);

    // A folded line: the parser hears nothing of it and sees its end shut;
    // the client gets the parser's answer, then the relay's 400.
    Send(client, kRequest + "GET /c HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n");
    EXPECT_EQ(ReadUpTo(parser, kRequest.size() + 1), kRequest);
    Send(parser, kAnswer);
    ::shutdown(parser, SHUT_WR);
    const std::string reply = ReadUpTo(client, 1u << 16);
    EXPECT_EQ(StatusesOf(reply), (std::vector<int>{200, 400})) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_EQ(m_refusals, std::vector<int>{400});
}

// The connections are dealt to several pumping threads: each client's
// bytes reach its own end at the parser and the answers come back to it
// alone, whichever thread pumps it, while all talk at once.
TEST_F(ConnectionRelayTest, ManyClientsAtOnceEachGetTheirOwnBytes)
{
    Start(64);
    constexpr int kClients = 24;
    std::vector<int> clients(kClients, -1);
    std::vector<int> parsers(kClients, -1);
    for (int i = 0; i < kClients; ++i) {
        parsers[i] = Connect(clients[i]);
        ASSERT_GE(parsers[i], 0) << i;
    }
    const auto request = [](int i) {
        return "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    };
    const auto answer = [](int i) {
        const std::string body = std::to_string(i);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kClients; ++i) {
            Send(clients[i], request(i));
        }
        for (int i = 0; i < kClients; ++i) {
            ASSERT_EQ(ReadUpTo(parsers[i], request(i).size()), request(i)) << i;
            Send(parsers[i], answer(i));
        }
        for (int i = 0; i < kClients; ++i) {
            ASSERT_EQ(ReadUpTo(clients[i], answer(i).size()), answer(i)) << i;
        }
    }
    EXPECT_EQ(m_relay->open(), static_cast<size_t>(kClients));
}

TEST_F(ConnectionRelayTest, TheIdlestConnectionGivesWayAtTheLimit)
{
    Start(3);
    int oldest = -1;
    int second = -1;
    int newer = -1;
    const int oldestParser = Connect(oldest);
    const int secondParser = Connect(second);
    const int newerParser = Connect(newer);
    ASSERT_TRUE(oldestParser >= 0 && secondParser >= 0 && newerParser >= 0);
    // The oldest connection's exchange makes it the latest active.
    Send(oldest, kRequest);
    EXPECT_EQ(ReadUpTo(oldestParser, kRequest.size()), kRequest);
    Send(oldestParser, kAnswer);
    EXPECT_EQ(ReadUpTo(oldest, kAnswer.size()), kAnswer);

    int fourth = -1;
    const int fourthParser = Connect(fourth);
    ASSERT_GE(fourthParser, 0);
    EXPECT_TRUE(Closes(second));
    EXPECT_TRUE(Closes(secondParser));
    EXPECT_TRUE(StaysOpen(oldest));
    EXPECT_TRUE(StaysOpen(newer));
    EXPECT_TRUE(StaysOpen(fourth));
    EXPECT_EQ(m_relay->evicted(), 1u);
    EXPECT_EQ(m_relay->open(), 3u);

    // The newcomer is served as any other.
    Send(fourth, kRequest);
    EXPECT_EQ(ReadUpTo(fourthParser, kRequest.size()), kRequest);
}

TEST_F(ConnectionRelayTest, AConnectionWithARequestUnderWayDoesNotGiveWay)
{
    Start(3);
    int partHead = -1;
    int partBody = -1;
    int working = -1;
    ASSERT_GE(Connect(partHead), 0);
    const int partBodyParser = Connect(partBody);
    const int workingParser = Connect(working);
    ASSERT_TRUE(partBodyParser >= 0 && workingParser >= 0);
    Send(partHead, "POST /a HTTP/1.1\r\nHost: h\r\n");  // a head not yet whole
    const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
    Send(partBody, head + "abc");  // 7 bytes of the body still to come
    EXPECT_EQ(ReadUpTo(partBodyParser, head.size() + 3), head + "abc");
    // Whole and passed on: the relay holds nothing of it, the parser works.
    Send(working, kRequest);
    EXPECT_EQ(ReadUpTo(workingParser, kRequest.size()), kRequest);
    SetBusy(workingParser);

    // The newcomer goes, its end at the parser with it.
    int refused = -1;
    const int refusedParser = Connect(refused);
    ASSERT_GE(refusedParser, 0);
    EXPECT_TRUE(Closes(refused));
    EXPECT_TRUE(Closes(refusedParser));
    for (const int fd : {partHead, partBody, working}) {
        EXPECT_TRUE(StaysOpen(fd)) << fd;
    }
    EXPECT_EQ(m_relay->evicted(), 0u);
}

// A connection the parser will not take (over its address's limit) makes
// no room: nobody gives way for it.
TEST_F(ConnectionRelayTest, AConnectionTheParserRefusesMakesNoRoom)
{
    Start(1);
    int idle = -1;
    ASSERT_GE(Connect(idle), 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuseHandover = true;
    }
    const int refused = ConnectLoopback(m_listen.port);
    m_clients.push_back(refused);
    EXPECT_TRUE(Closes(refused));
    EXPECT_TRUE(StaysOpen(idle));
    EXPECT_EQ(m_relay->evicted(), 0u);
}

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

// The relay shares this process's descriptors with the test's clients: a
// soft limit a few over what is open runs it out after a connection or two.
TEST_F(ConnectionRelayTest, SaysWhenDescriptorsRunOutAndServesOnceTheyAreBack)
{
    Start(100);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit tight{static_cast<rlim_t>(OpenDescriptors() + 6), before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> waiting;
    bool told = false;
    for (int i = 0; i < 6 && !told; ++i) {
        const int fd = ConnectLoopback(m_listen.port);
        if (fd >= 0) {
            waiting.push_back(fd);
        }
        for (int wait = 0; wait < 25 && !told; ++wait) {
            std::this_thread::sleep_for(20ms);
            std::lock_guard<std::mutex> lock(m_mutex);
            told = !m_notices.empty();
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    m_clients.insert(m_clients.end(), waiting.begin(), waiting.end());
    ASSERT_TRUE(told);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_NE(m_notices.front().find("out of file descriptors"), std::string::npos)
            << m_notices.front();
        EXPECT_EQ(m_notices.size(), 1u);  // not once per attempt
    }
    // With descriptors back, accepting goes on: once the connections that
    // waited are taken, a new one is served.
    size_t handed = Handed();
    for (int settled = 0, i = 0; settled < 10 && i < 250; ++i) {
        std::this_thread::sleep_for(20ms);
        settled = Handed() == handed ? settled + 1 : 0;
        handed = Handed();
    }
    int client = -1;
    const int parser = Connect(client);
    ASSERT_GE(parser, 0);
    Send(client, kRequest);
    EXPECT_EQ(ReadUpTo(parser, kRequest.size()), kRequest);
}

}  // namespace
