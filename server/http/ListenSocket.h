#pragma once

#include <string>

namespace http {

// A listening TCP socket, non-blocking and close-on-exec, bound to host:port
// (a name, an IPv4 or an IPv6 address; port 0 picks a free one). IPv6 sockets
// take IPv6 only.
struct ListenSocket {
    int fd = -1;
    int family = 0;  // AF_INET or AF_INET6
    int port = -1;   // the port bound
};

// False and why when it cannot; the caller owns socket.fd otherwise.
bool BindListenSocket(const std::string& host, int port, unsigned backlog, ListenSocket& socket,
                      std::string& error);

}  // namespace http
