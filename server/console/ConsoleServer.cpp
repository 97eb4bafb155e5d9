#include "ConsoleServer.h"

#include "IntakeCounters.h"
#include "ListenAddress.h"

ConsoleServer::ConsoleServer(ConsoleHandler& handler) : m_handler(handler)
{
    HttpLimits limits;
    limits.maxBodySize = 64 * 1024;
    limits.maxBufferedBodyBytes = 16u * 1024 * 1024;
    limits.requestDeadlineSeconds = 30;
    limits.idleTimeoutSeconds = 30;
    limits.maxConnections = 256;
    limits.maxConnectionsPerAddress = 64;
    limits.networkThreads = 1;
    limits.workers = 4;
    limits.maxQueuedRequests = 256;
    m_server = std::make_unique<HttpServer>(
        limits, [this](HttpRequest request, HttpResponderPtr responder) {
            responder->Send(m_handler.Handle(request, NowMs()));
        });
}

ConsoleServer::~ConsoleServer()
{
    Stop();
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

bool CheckConsoleAccess(const std::string& host, const std::string& token, std::string& why)
{
    if (!token.empty()) {
        return IsUsableConsoleToken(token, why);
    }
    if (!IsLoopbackHost(host)) {
        why = "the console on " + host +
              " is reachable from other machines: set console_token (at least " +
              std::to_string(ConsoleAuth::kMinTokenLength) +
              " random characters) in the settings file, or listen on a loopback address";
        return false;
    }
    return true;
}

bool ParseConsoleAddress(const std::string& text, std::string& host, int& port)
{
    if (text.find(':') == std::string::npos) {
        return ParseListenAddress("127.0.0.1:" + text, host, port);
    }
    return ParseListenAddress(text, host, port);
}

std::string ConsoleAddressText(const std::string& host, int port)
{
    return ListenAddressText(host, port);
}
