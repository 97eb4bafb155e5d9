#pragma once

#include <string>

#include "HttpServer.h"
#include "IntakeCounters.h"

class ReportIntake;

// The report intake on the HTTP layer: POST "/update" only, bodies with a
// Content-Length of at most the layer's limit, no content encodings;
// everything else is refused before its body is read.
class ReportServer {
public:
    ReportServer(ReportIntake& intake, IntakeCounters& counters, HttpLimits limits);

    // Binds host:port (port 0 picks a free one) and serves from then on.
    bool Listen(const std::string& host, int port, std::string& error);
    int port() const { return m_http.port(); }
    void Stop() { m_http.Stop(); }
    HttpLayerStats Stats() const { return m_http.Stats(); }

private:
    HttpServer m_http;
};
