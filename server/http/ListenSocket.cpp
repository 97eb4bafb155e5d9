/*
 * Turns a host and port into a listening descriptor: getaddrinfo resolves the host, the first
 * address found decides the family, and the socket is bound and set listening. The port is then
 * read back from the kernel, which picks it when port 0 was asked for. The caller's ListenSocket
 * is filled in only on success.
 */
#include "ListenSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

int BoundPort(int fd, int family)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace

bool BindListenSocket(const std::string& host, int port, unsigned backlog, ListenSocket& socket,
                      std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo could list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(resolved);
        return false;
    }
    const int family = found->ai_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    bool bound = false;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Keeps the IPv6 socket off IPv4, so that a separate IPv4 socket can hold the same port.
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                ::listen(fd, static_cast<int>(backlog)) == 0;
    }
    ::freeaddrinfo(found);
    // A failed socket call ends here too, with fd below zero and nothing to close.
    if (!bound) {
        error = "cannot listen on " + host + ":" + service + ": " + ::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    socket.fd = fd;
    socket.family = family;
    socket.port = BoundPort(fd, family);
    return true;
}

}  // namespace http
