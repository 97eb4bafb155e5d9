#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 peer on 127.0.0.1 for tests of HTTP clients, good ones
// and bad ones. It listens on an ephemeral port, serves each connection on a
// thread of its own (at most kMaxConnections at once; further connections are
// accepted, counted and closed at once) and does to every request what the
// current script says. It counts the connections it accepted and records the
// requests it read in full.
//
// Request bodies are read by Content-Length; a request with any other
// framing (Transfer-Encoding) ends its connection unanswered.
//
// Every wait of the server also watches a stop signal, and it writes only
// when the socket can take the bytes, so the destructor ends all connections
// and returns within a bounded time, whatever the client does.
//
//     LoopbackServer server;                          // 200 "ok", keep-alive
//     post(server.url("/update"), ...);
//     EXPECT_EQ(server.connectionCount(), 1u);
//     server.setScript({LoopbackServer::Behaviour::kNeverAnswer});
class LoopbackServer {
public:
    enum class Behaviour {
        // Answer each request with status and body, then read the next one
        // unless keepAlive is false or the client asked to close.
        kRespond,
        // Read the request, then say nothing until the client goes.
        kNeverAnswer,
        // Answer as kRespond does, one byte every byteDelay.
        kSlowRespond,
        // Read closeAfterBytes bytes of the request (head included), then
        // close the socket: FIN, then a reset for the unread bytes. A client
        // still sending fails with EPIPE, which raises SIGPIPE unless the
        // client suppresses it.
        kCloseAfterBytes,
        // Read closeAfterBytes bytes, then abort the connection with a reset
        // (SO_LINGER with a zero time-out).
        kResetAfterBytes,
        // Read the request head, then neither read the body nor answer.
        kNeverReadBody,
        // Read the request, then send a 200 head and body bytes without end
        // (no Content-Length) until the client goes.
        kEndlessResponse,
        // Answer 301 with "Location: <location>" and body.
        kRedirect,
    };

    struct Script {
        Behaviour behaviour = Behaviour::kRespond;
        int status = 200;
        std::string body = "ok";
        bool keepAlive = true;
        size_t closeAfterBytes = 0;
        std::chrono::milliseconds byteDelay{10};
        std::string location = "/moved";
        // Closes a kept-alive connection on which no next request began
        // within this time, without a word, as servers do; 0: waits forever.
        std::chrono::milliseconds idleTimeout{0};
        // kNeverAnswer, kNeverReadBody and kEndlessResponse give up after
        // this time and reset the connection, as a server that loses
        // patience does; 0: they go on until the client goes.
        std::chrono::milliseconds hangUpAfter{0};
    };

    struct Request {
        size_t connection = 0;  // accept order of its connection, from 1
        std::string method;
        std::string target;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;  // as received
        std::string body;

        // The value of the first header of that name (case-insensitive).
        std::optional<std::string> header(std::string_view name) const;
    };

    static constexpr size_t kMaxConnections = 64;

    // Throws std::runtime_error when it cannot listen. The default script
    // answers 200 "ok" and keeps connections alive.
    LoopbackServer();
    explicit LoopbackServer(Script script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port><path>"
    std::string url(std::string_view path = "/update") const;

    // Applies to requests (and connections) that start after the call.
    void setScript(Script script);

    size_t connectionCount() const { return m_connections.load(); }
    // Connections this server has ended (their socket closed on its side).
    size_t endedCount() const { return m_ended.load(); }
    std::vector<Request> requests() const;
    size_t requestCount() const;
    // True once count requests were recorded; false after timeout.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(int fd, size_t number);
    void reapFinished();
    Script script() const;
    void record(Request request);

    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};  // readable once the server stops
    uint16_t m_port = 0;
    std::atomic<size_t> m_connections{0};
    std::atomic<size_t> m_ended{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    Script m_script;
    std::vector<Request> m_requests;

    std::list<Connection> m_active;  // accept thread only, then the destructor
    std::thread m_acceptThread;
};
