/*
 * Accepts loopback connections on one thread and answers each on its own. Serve polls the listener
 * and starts a thread running Answer, which reads a request, discards its body and sends a fixed
 * reply until the peer closes or an error occurs. Waits are cut into 100 ms slices, so that
 * m_stop, set by the destructor, is noticed without a signal or a closed socket.
 */
#include "SinkServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

SinkServer::SinkServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is zero, so the kernel picks a free one and getsockname reads it back.
    // If a step fails, port() stays 0 and no thread is started.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

SinkServer::~SinkServer()
{
    m_stop = true;
    // The serving thread is joined first because it appends to m_clients; after that the list can
    // no longer change under the loop below.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (std::thread& client : m_clients) {
        client.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
}

void SinkServer::Serve()
{
    while (!m_stop) {
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        m_clients.emplace_back([this, client] {
            Answer(client);
            ::close(client);
        });
    }
}

bool SinkServer::WaitReadable(int client) const
{
    while (!m_stop) {
        pollfd ready{client, POLLIN, 0};
        // A hang-up or socket error also makes poll return above zero; the caller's recv then
        // reports it.
        if (::poll(&ready, 1, 100) > 0) {
            return true;
        }
    }
    return false;
}

// Serves the connection's requests until the client closes it.
void SinkServer::Answer(int client)
{
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buffer(1 << 20);
    std::string head;
    for (;;) {
        // Bytes received beyond the previous body are dropped here, so a client has to wait for
        // the reply before it sends its next request.
        head.clear();
        size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            if (!WaitReadable(client)) {
                return;
            }
            const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer.data(), static_cast<size_t>(got));
            headEnd = head.find("\r\n\r\n");
        }
        size_t length = 0;
        const char* field = strcasestr(head.c_str(), "\r\nContent-Length:");
        if (field != nullptr) {
            // 17 is the length of "\r\nContent-Length:"; strtoull skips the space after it.
            length = std::strtoull(field + 17, nullptr, 10);
        }
        // Part of the body may have come with the header: 150 bytes read with headEnd at 100 leave
        // 46 body bytes.
        size_t have = head.size() - (headEnd + 4);
        while (have < length) {
            if (!WaitReadable(client)) {
                return;
            }
            const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                return;
            }
            have += static_cast<size_t>(got);
        }
        static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        if (::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL) < 0) {
            return;
        }
    }
}

}  // namespace bench
