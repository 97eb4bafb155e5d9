#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace bench {

// A loopback HTTP server that reads each request whole and answers 200 with
// an empty body at once: what a client pays, without a receiver's work. Each
// connection is served on a thread of its own, so that a client's idle
// kept-alive connection holds up no other client.
class SinkServer {
public:
    SinkServer();
    ~SinkServer();
    SinkServer(const SinkServer&) = delete;
    SinkServer& operator=(const SinkServer&) = delete;

    int port() const { return m_port; }

private:
    void Serve();
    void Answer(int client);
    // Waits until client has bytes to read; false once the server stops.
    bool WaitReadable(int client) const;

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_clients;  // touched by the serving thread only
};

}  // namespace bench
