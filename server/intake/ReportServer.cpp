/*
 * Puts the intake behind the HTTP server: Screen judges a request by its head, and what it lets
 * through goes to the intake's Handle. The constructor's callbacks hold references, so the intake
 * and the counters must outlive the server.
 */
#include "ReportServer.h"

#include "ReportIntake.h"

namespace {

// Returns true to refuse, with refusal filled in. The first failing test decides: a GET for
// another path gets 404, not 405.
bool Screen(const HttpRequestHead& head, HttpResponse& refusal)
{
    if (head.path != "/update") {
        refusal = HttpResponse::Text(404, "only /update is served");
        return true;
    }
    if (head.method != "POST") {
        refusal = HttpResponse::Text(405, "only POST is accepted");
        refusal.headers.emplace_back("Allow", "POST");
        return true;
    }
    if (!head.HasHeader("Content-Length")) {
        refusal = HttpResponse::Text(411, "a Content-Length is required");
        return true;
    }
    const std::string encoding = head.Header("Content-Encoding");
    if (head.HasHeader("Content-Encoding") && encoding != "identity") {
        refusal = HttpResponse::Text(415, "content encodings are not accepted");
        return true;
    }
    return false;
}

}  // namespace

ReportServer::ReportServer(ReportIntake& intake, IntakeCounters& counters, HttpLimits limits)
    : m_http(
          limits,
          [&intake](HttpRequest request, HttpResponderPtr responder) {
              intake.Handle(std::move(request), std::move(responder));
          },
          &Screen)
{
    // Accept counts what reaches the intake; a refusal reported here is counted as received too,
    // so both totals cover it.
    m_http.SetRefusalObserver([&counters](int status, const std::string&) {
        counters.Received();
        counters.Refused(status, "http-" + std::to_string(status));
    });
}

bool ReportServer::Listen(const std::string& host, int port, std::string& error)
{
    return m_http.Listen(host, port, error);
}
