#pragma once

// The agents' port: POST /update, /healthz and /metrics on the HTTP layer.

#include <string>

#include "HttpServer.h"
#include "IntakeCounters.h"
#include "MetricsRegistry.h"

namespace intake {

class ReportIntake;

// The report intake on the HTTP layer: POST "/update", bodies with a
// Content-Length of at most the layer's limit, no content encodings; with a
// metrics registry also GET "/healthz" (200, or 503 and why, from the
// registry's health checks) and GET "/metrics" (the Prometheus text).
// Everything else is refused before its body is read.
class ReportServer {
public:
    ReportServer(ReportIntake& intake, IntakeCounters& counters, http::HttpLimits limits,
                 const metrics::MetricsRegistry* metrics = nullptr);

    // Binds host:port (port 0 picks a free one) and serves from then on.
    bool Listen(const std::string& host, int port, std::string& error);
    // Before Listen: the HTTP layer's word about its limits.
    void SetNoticeObserver(http::HttpNoticeObserver observer)
    {
        m_http.SetNoticeObserver(std::move(observer));
    }
    int port() const { return m_http.port(); }
    void Stop() { m_http.Stop(); }
    http::HttpLayerStats Stats() const { return m_http.Stats(); }

private:
    http::HttpServer m_http;
};

// The answers of GET /healthz and GET /metrics from a registry.
http::HttpResponse HealthAnswer(const metrics::MetricsRegistry& metrics);
http::HttpResponse MetricsAnswer(const metrics::MetricsRegistry& metrics);

}  // namespace intake
