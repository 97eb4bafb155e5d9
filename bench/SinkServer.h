#pragma once

#include <atomic>
#include <thread>

namespace bench {

// A loopback HTTP server that reads each request whole and answers 200 with
// an empty body at once: what a client pays, without a receiver's work.
class SinkServer {
public:
    SinkServer();
    ~SinkServer();
    SinkServer(const SinkServer&) = delete;
    SinkServer& operator=(const SinkServer&) = delete;

    int port() const { return m_port; }

private:
    void Serve();
    static void Answer(int client);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace bench
