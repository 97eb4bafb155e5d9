/*
 * Runs the console's HTTP listener and holds the startup checks on its address, token and
 * transport. Each request goes from the HTTP layer to the shared handler on a worker thread, and
 * its status is counted before the response is sent. The counters are atomics that the metrics
 * collector reads while requests are running. TLS has to be set before listening starts.
 */
#include "ConsoleServer.h"

#include "IntakeCounters.h"
#include "ListenAddress.h"

namespace console {

ConsoleServer::ConsoleServer(ConsoleHandler& handler) : m_handler(handler)
{
    http::HttpLimits limits;
    limits.maxBodySize = 64 * 1024;
    limits.maxBufferedBodyBytes = 16u * 1024 * 1024;
    limits.requestDeadlineSeconds = 30;
    limits.idleTimeoutSeconds = 30;
    limits.maxConnections = 256;
    limits.maxConnectionsPerAddress = 64;
    limits.networkThreads = 1;
    limits.workers = 4;
    limits.maxQueuedRequests = 256;
    // The callback captures this and uses the handler reference, so both must outlive the running
    // server.
    m_server = std::make_unique<http::HttpServer>(
        limits, [this](http::HttpRequest request, http::HttpResponderPtr responder) {
            http::HttpResponse response = m_handler.Handle(request, intake::NowMs());
            Count(response.status);
            responder->Send(std::move(response));
        });
    // Refusals made by the HTTP layer never pass through the callback above, so they are counted
    // here.
    m_server->SetRefusalObserver([this](int status, const std::string&) { Count(status); });
}

void ConsoleServer::Count(int status)
{
    // The bounds keep the index inside the 500 slots: 404 lands in slot 304, and a status outside
    // 100 to 599 is not counted. Relaxed order is enough because no other data depends on these
    // counters.
    if (status >= 100 && status < 600) {
        m_answered[static_cast<size_t>(status - 100)].fetch_add(1, std::memory_order_relaxed);
    }
}

void ConsoleServer::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddCollector([this](metrics::PrometheusText& text) {
        text.Family("vexil_console_requests_total", "counter",
                    "Requests the web console answered, by HTTP status.");
        for (size_t i = 0; i < m_answered.size(); ++i) {
            const uint64_t count = m_answered[i].load(std::memory_order_relaxed);
            // Only statuses that have occurred become samples, which keeps up to 500 empty series
            // out of the output.
            if (count > 0) {
                text.Sample("vexil_console_requests_total", {{"code", std::to_string(100 + i)}},
                            static_cast<double>(count));
            }
        }
    });
}

ConsoleServer::~ConsoleServer()
{
    // Stops the server while the counters and the other members its callbacks use still exist.
    Stop();
}

bool ConsoleServer::UseTls(const ConsoleTransport& transport, std::string& error)
{
    std::string certificate;
    std::string key;
    if (!ReadConsoleTls(transport, certificate, key, error)) {
        return false;
    }
    m_server->UseTls(std::move(certificate), std::move(key));
    return true;
}

bool ConsoleServer::Listen(const std::string& host, int port, std::string& error)
{
    return m_server->Listen(host, port, error);
}

int ConsoleServer::port() const
{
    return m_server->port();
}

void ConsoleServer::Stop()
{
    m_server->Stop();
}

bool CheckConsoleAccess(const std::string& host, const std::string& token,
                        const ConsoleTransport& transport, std::string& why)
{
    // This comes first because Secure() looks only at the certificate path: a certificate without
    // a key would otherwise pass as TLS in the check below.
    if (!CheckConsoleTransport(transport, why)) {
        return false;
    }
    if (!token.empty() && !IsUsableConsoleToken(token, why)) {
        return false;
    }
    if (!IsLoopbackHost(host) && !transport.Secure()) {
        why = "the console on " + host +
              " would send passwords, tokens and sessions over the network in clear text: set "
              "console_tls_cert and console_tls_key, or console_behind_proxy = yes when a proxy "
              "in front terminates TLS";
        return false;
    }
    return true;
}

bool CheckConsoleLogins(const std::string& host, const std::string& token, bool storeHasUsers,
                        std::string& why)
{
    // Any one of the three is enough. An empty token is accepted by CheckConsoleAccess, so this is
    // where a console off loopback with no login at all is refused.
    if (IsLoopbackHost(host) || !token.empty() || storeHasUsers) {
        return true;
    }
    why = "the console on " + host +
          " is reachable from other machines and nobody would have to log in: add a user "
          "(vexil-report user add NAME --role admin), or listen on a loopback address";
    return false;
}

bool ParseConsoleAddress(const std::string& text, std::string& host, int& port)
{
    if (text.find(':') == std::string::npos) {
        return http::ParseListenAddress("127.0.0.1:" + text, host, port);
    }
    return http::ParseListenAddress(text, host, port);
}

std::string ConsoleAddressText(const std::string& host, int port)
{
    return http::ListenAddressText(host, port);
}

std::string ConsoleUrl(const std::string& host, int port, const ConsoleTransport& transport)
{
    // Uses OwnTls() and not Secure(), since behind a proxy this listener itself still speaks plain
    // HTTP.
    return (transport.OwnTls() ? "https://" : "http://") + http::ListenAddressText(host, port) +
           "/";
}
}  // namespace console
