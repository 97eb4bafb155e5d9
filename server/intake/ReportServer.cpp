#include "ReportServer.h"

#include "ReportIntake.h"

namespace intake {

namespace {

bool IsProbe(const std::string& path)
{
    return path == "/healthz" || path == "/metrics";
}

bool Screen(const http::HttpRequestHead& head, http::HttpResponse& refusal, bool probes)
{
    if (probes && IsProbe(head.path)) {
        if (head.method != "GET" && head.method != "HEAD") {
            refusal = http::HttpResponse::Text(405, "only GET is accepted");
            refusal.headers.emplace_back("Allow", "GET, HEAD");
            return true;
        }
        if (head.contentLength > 0) {
            refusal = http::HttpResponse::Text(400, "a GET takes no body");
            return true;
        }
        return false;
    }
    if (head.path != "/update") {
        refusal =
            http::HttpResponse::Text(404, probes ? "only /update, /healthz and /metrics are served"
                                                 : "only /update is served");
        return true;
    }
    if (head.method != "POST") {
        refusal = http::HttpResponse::Text(405, "only POST is accepted");
        refusal.headers.emplace_back("Allow", "POST");
        return true;
    }
    if (!head.HasHeader("Content-Length")) {
        refusal = http::HttpResponse::Text(411, "a Content-Length is required");
        return true;
    }
    const std::string encoding = head.Header("Content-Encoding");
    if (head.HasHeader("Content-Encoding") && encoding != "identity") {
        refusal = http::HttpResponse::Text(415, "content encodings are not accepted");
        return true;
    }
    return false;
}

}  // namespace

http::HttpResponse HealthAnswer(const metrics::MetricsRegistry& metrics)
{
    std::string why;
    http::HttpResponse answer = metrics.Healthy(why) ? http::HttpResponse::Text(200, "ok")
                                                     : http::HttpResponse::Text(503, why);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

http::HttpResponse MetricsAnswer(const metrics::MetricsRegistry& metrics)
{
    http::HttpResponse answer;
    answer.status = 200;
    answer.headers.emplace_back("Content-Type", metrics::kPrometheusContentType);
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.body = metrics.Exposition();
    return answer;
}

ReportServer::ReportServer(ReportIntake& intake, IntakeCounters& counters, http::HttpLimits limits,
                           const metrics::MetricsRegistry* metrics)
    : m_http(
          limits,
          [&intake, metrics](http::HttpRequest request, http::HttpResponderPtr responder) {
              // The screen lets only these three paths through.
              if (metrics != nullptr && request.path == "/healthz") {
                  responder->Send(HealthAnswer(*metrics));
              } else if (metrics != nullptr && request.path == "/metrics") {
                  responder->Send(MetricsAnswer(*metrics));
              } else {
                  intake.Handle(std::move(request), std::move(responder));
              }
          },
          [probes = metrics != nullptr](const http::HttpRequestHead& head,
                                        http::HttpResponse& refusal) {
              return Screen(head, refusal, probes);
          })
{
    m_http.SetRefusalObserver([&counters](int status, const std::string&) {
        counters.Received();
        counters.Refused(status, "http-" + std::to_string(status));
    });
}

bool ReportServer::Listen(const std::string& host, int port, std::string& error)
{
    return m_http.Listen(host, port, error);
}

}  // namespace intake
