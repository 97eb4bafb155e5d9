#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

// Accepts the clients' connections and stands between each and the HTTP
// parser: every byte a client sends passes a HeadScanner on its way to one
// end of a socket pair, whose other end the parser serves as if it were the
// client; answers flow back unchanged. A head the scanner refuses is
// answered here (after the answers to the requests before it), and the
// connection ends. One thread, epoll; nothing blocks.
class ConnectionRelay {
public:
    // Hands the parser its end of a new connection, with the client's
    // address; false when it will not take it (the end is then closed).
    using Handover = std::function<bool(int fd, const sockaddr* address, socklen_t length)>;
    // Told of each refusal (status, reason).
    using Refused = std::function<void(int status, const std::string& reason)>;

    // scanHeads false: the bytes pass unscanned (they are TLS records, which
    // only the parser's end decrypts).
    ConnectionRelay(int listenFd, size_t maxHeadBytes, Handover handover, Refused refused,
                    bool scanHeads = true);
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

private:
    struct Link;

    void Run();
    void Accept();
    void Pump(Link& link);
    void Watch(Link& link);
    void Close(int key);

    int m_listenFd;
    const size_t m_maxHeadBytes;
    const bool m_scanHeads;
    Handover m_handover;
    Refused m_refused;
    int m_epoll = -1;
    int m_wake = -1;  // eventfd: stop accepting (1) or stop (2)
    std::atomic<int> m_command{0};
    std::atomic<size_t> m_open{0};
    std::atomic<bool> m_acceptStopped{false};
    bool m_accepting = true;
    std::map<int, std::unique_ptr<Link>> m_links;  // by the client's descriptor
    std::map<int, int> m_byInner;                  // inner descriptor -> client's
    std::set<int> m_lingering;                     // clients being drained before the close
    std::thread m_thread;
};
