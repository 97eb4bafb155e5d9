#include "ReportServer.h"

#include <httplib.h>

#include <cstdio>

#include "ReportIntake.h"

namespace {

constexpr unsigned long long kDrainFactor = 4;

void Refuse(httplib::Response& response, int status, const std::string& message)
{
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(message + "\n", "text/plain");
}

// Decides before the body is read, so that no request can make the server
// buffer more than the limit or inflate a compressed body.
httplib::Server::HandlerResponse Screen(const httplib::Request& request,
                                        httplib::Response& response, size_t maxBodySize)
{
    if (request.path != "/update") {
        Refuse(response, 404, "only /update is served");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "POST") {
        Refuse(response, 405, "only POST is accepted");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length")) {
        Refuse(response, 411, "a Content-Length is required");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header("Content-Encoding") &&
        request.get_header_value("Content-Encoding") != "identity") {
        Refuse(response, 415, "content encodings are not accepted");
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.size() > 12 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
        Refuse(response, 400, "the Content-Length is not a number");
        return httplib::Server::HandlerResponse::Handled;
    }
    // A body a little over the limit is read, discarded and answered 413 by
    // the server, so that an ordinary client sees the answer; a far larger
    // one is answered at once and the connection closed.
    if (std::stoull(length) > kDrainFactor * maxBodySize) {
        Refuse(response, 413, "the body is larger than " + std::to_string(maxBodySize) + " bytes");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

ReportServer::ReportServer(ReportIntake& intake, ReportServerLimits limits)
    : m_intake(intake), m_limits(limits), m_server(std::make_unique<httplib::Server>())
{
    const size_t threads = m_limits.threads;
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    m_server->set_payload_max_length(m_limits.maxBodySize);
    m_server->set_read_timeout(m_limits.readTimeoutSeconds, 0);
    m_server->set_write_timeout(m_limits.writeTimeoutSeconds, 0);
    m_server->set_keep_alive_timeout(m_limits.keepAliveSeconds);
    m_server->set_keep_alive_max_count(100);
    // A reply goes out in pieces (status line and headers, then the body);
    // without this, each piece waits for the agent's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);

    const size_t maxBodySize = m_limits.maxBodySize;
    m_server->set_pre_routing_handler(
        [maxBodySize](const httplib::Request& request, httplib::Response& response) {
            return Screen(request, response, maxBodySize);
        });
    m_server->Post("/update", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string peer = request.remote_addr + ":" + std::to_string(request.remote_port);
        IntakeResult result;
        try {
            result = m_intake.Accept(request.body, peer);
        } catch (const std::bad_alloc&) {
            result = {503, "out of memory"};
        } catch (...) {
            result = {500, "internal error"};
        }
        if (result.status != 200) {
            std::fprintf(stderr, "refused %d from %s: %s\n", result.status, peer.c_str(),
                         result.message.c_str());
            std::fflush(stderr);
        }
        response.status = result.status;
        response.set_content(result.message + "\n", "text/plain");
    });
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            Refuse(response, 500, "internal error");
        });
}

ReportServer::~ReportServer() = default;

bool ReportServer::Bind(const std::string& host, int port)
{
    if (port == 0) {
        m_port = m_server->bind_to_any_port(host);
        return m_port > 0;
    }
    if (!m_server->bind_to_port(host, port)) {
        return false;
    }
    m_port = port;
    return true;
}

bool ReportServer::Run()
{
    if (m_port <= 0) {
        return false;
    }
    return m_server->listen_after_bind();
}

bool ReportServer::IsRunning() const
{
    return m_server->is_running();
}

void ReportServer::Stop()
{
    m_server->stop();
}
