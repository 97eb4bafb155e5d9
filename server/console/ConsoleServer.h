#pragma once

// The console's own listener, apart from the agents' one.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ConsoleHandler.h"
#include "ConsoleTransport.h"
#include "HttpServer.h"
#include "MetricsRegistry.h"

namespace console {

// The console's own listener, apart from the agents' one: the same HTTP
// layer, small limits (nothing but a login form is ever posted), a few
// workers for the store's reads.
class ConsoleServer {
public:
    explicit ConsoleServer(ConsoleHandler& handler);
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Before Listen: HTTPS with the transport's certificate and key.
    bool UseTls(const ConsoleTransport& transport, std::string& error);
    bool Listen(const std::string& host, int port, std::string& error);
    int port() const;
    void Stop();

    // The requests answered, by status, on /metrics. While the server lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    void Count(int status);

    ConsoleHandler& m_handler;
    // By status, 100 to 599; the layer's own refusals included.
    std::array<std::atomic<uint64_t>, 500> m_answered{};
    std::unique_ptr<http::HttpServer> m_server;
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

// Whether the console may listen on host with this token and transport: a
// loopback address with or without a token, any other with TLS (its own,
// or a proxy's in front); a token given must be usable. why says what is
// wrong. Checked before anything listens.
bool CheckConsoleAccess(const std::string& host, const std::string& token,
                        const ConsoleTransport& transport, std::string& why);
// Whether someone must log in to a console on host: off loopback, named
// users in the store or the (deprecated) console_token. Checked once the
// store is open.
bool CheckConsoleLogins(const std::string& host, const std::string& token, bool storeHasUsers,
                        std::string& why);

// "PORT" (on 127.0.0.1), "HOST:PORT" or "[V6]:PORT"; port 0 picks a free one.
bool ParseConsoleAddress(const std::string& text, std::string& host, int& port);
// "127.0.0.1:8090", "[::1]:8090".
std::string ConsoleAddressText(const std::string& host, int port);
// "http://127.0.0.1:8090/", "https://..." with TLS of its own.
std::string ConsoleUrl(const std::string& host, int port, const ConsoleTransport& transport);

}  // namespace console
