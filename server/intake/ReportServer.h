#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ReportIntake;

namespace httplib {
class Server;
}

struct ReportServerLimits {
    size_t maxBodySize = 16u * 1024 * 1024;  // 413 beyond
    int readTimeoutSeconds = 10;
    int writeTimeoutSeconds = 10;
    int keepAliveSeconds = 2;  // also bounds how long a stop waits for idle clients
    size_t threads = 8;
};

// The HTTP side of the receiver: POST "/update" only, bodies with a length
// of at most maxBodySize, no transfer or content encodings; everything else
// is refused before its body is read.
class ReportServer {
public:
    ReportServer(ReportIntake& intake, ReportServerLimits limits);
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Binds host:port (port 0 picks a free one); false when it cannot.
    bool Bind(const std::string& host, int port);
    int port() const { return m_port; }

    // Serves until Stop; false when the server could not run.
    bool Run();
    bool IsRunning() const;
    // Safe from another thread; only once, while IsRunning.
    void Stop();

private:
    ReportIntake& m_intake;
    ReportServerLimits m_limits;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = -1;
};
