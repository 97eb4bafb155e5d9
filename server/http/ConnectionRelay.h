#pragma once

// The accepted connections, each relayed to the HTTP parser through a head scanner.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Accepts the clients' connections and stands between each and the HTTP
// parser: every byte a client sends passes a HeadScanner on its way to one
// end of a socket pair, whose other end the parser serves as if it were the
// client; answers flow back unchanged. A head the scanner refuses is
// answered here (after the answers to the requests before it), and the
// connection ends. One thread accepts; the connections are spread over
// several pumping threads (shards), each with its own epoll, so that no
// single thread carries every byte. Nothing blocks.
//
// At maxConnections a new connection takes the place of the one idle the
// longest (no request under way in either direction, the parser not
// working on one); when every connection is busy, the new one is closed.
class ConnectionRelay {
public:
    struct Limits {
        size_t maxHeadBytes = 32u * 1024;
        size_t maxConnections = 4000;
        // false: the bytes pass unscanned (they are TLS records, which only
        // the parser's end decrypts).
        bool scanHeads = true;
        // Pumping threads; the connections are dealt to them in turn.
        unsigned threads = 4;
    };

    struct Callbacks {
        // Hands the parser its end of a new connection, with the client's
        // address; false when it will not take it (the end is then closed).
        std::function<bool(int fd, const sockaddr* address, socklen_t length)> handover;
        // Told of each refusal (status, reason).
        std::function<void(int status, const std::string& reason)> refused;
        // Whether the parser is working on a request of the connection whose
        // end it was handed (fd); none: never.
        std::function<bool(int fd)> busy;
        // Told what an operator should know (descriptors ran out), at most
        // every few seconds.
        std::function<void(const std::string& text)> notice;
    };

    ConnectionRelay(int listenFd, Limits limits, Callbacks callbacks);
    ~ConnectionRelay();  // Stop
    ConnectionRelay(const ConnectionRelay&) = delete;
    ConnectionRelay& operator=(const ConnectionRelay&) = delete;

    bool Start(std::string& error);
    // No new connections from now on; returns once none is handed over any
    // more.
    void StopAccepting();
    // Ends every connection and the thread.
    void Stop();
    // Connections still relayed.
    size_t open() const { return m_open.load(); }
    // Idle connections closed to make room for a new one.
    uint64_t evicted() const { return m_evicted.load(); }

private:
    struct Link;
    struct Shard;
    enum class Step { kNone, kProgress, kClosed };

    void Run();
    void RunShard(Shard& shard);
    void ExpireLingering(Shard& shard);
    void PauseAccepting();
    void Accept();
    bool MakeRoom();
    void Adopt(int client, int inner, int handed);
    void OutOfDescriptors();
    void Pump(Link& link);
    void Drain(Link& link);
    Step ReadClient(Link& link, char* buffer, size_t size);
    Step WriteInner(Link& link);
    Step ReadInner(Link& link, char* buffer, size_t size);
    Step WriteClient(Link& link);
    bool Finish(Link& link);
    void Linger(Link& link);
    void Watch(Link& link);
    bool Idle(const Link& link) const;
    void Close(Link& link);
    void Wake(int fd);

    int m_listenFd;
    const Limits m_limits;
    const Callbacks m_callbacks;
    int m_epoll = -1;  // the accepting thread's
    int m_wake = -1;   // eventfd: stop accepting (1) or stop (2)
    std::atomic<int> m_command{0};
    std::atomic<size_t> m_open{0};
    std::atomic<uint64_t> m_evicted{0};
    std::atomic<bool> m_acceptStopped{false};
    bool m_accepting = true;
    bool m_acceptPaused = false;
    std::chrono::steady_clock::time_point m_acceptPausedUntil{};
    std::chrono::steady_clock::time_point m_lastNotice{};
    std::vector<std::unique_ptr<Shard>> m_shards;
    size_t m_nextShard = 0;  // the accepting thread's
    std::thread m_thread;
};

}  // namespace http
