/*
 * Sends a request as raw bytes to a loopback server and picks the answer apart as text. RawRequest
 * connects, sends, optionally shuts its writing side, then collects bytes until enough replies are
 * in, the server closes or the deadline passes. CompleteReplies decides when enough are in, while
 * StatusOf, StatusesOf and BodyOf work on the collected text afterwards.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Complete replies in text: status line, headers, Content-Length body.
size_t CompleteReplies(const std::string& text)
{
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        const size_t headEnd = text.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) {
            return count;
        }
        size_t length = 0;
        const std::string head = text.substr(at, headEnd - at);
        const size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) {
            // 16 is the length of the field name with its colon and blank. A head without the
            // field counts as having no body.
            length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
        }
        // With "HTTP/1.1 200 OK" and "Content-Length: 2" as the whole head, headEnd is 34, so the
        // reply is complete at 34 + 4 + 2 = 40 bytes and the next search starts there.
        if (text.size() < headEnd + 4 + length) {
            return count;
        }
        ++count;
        at = headEnd + 4 + length;
    }
}

}  // namespace

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RawExchange RawRequest(int port, const std::string& request, RawOptions options)
{
    RawExchange result;
    const auto start = Clock::now();
    const auto deadline = start + options.wait;
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        result.closed = true;
        return result;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a send on a broken connection fail instead of raising SIGPIPE, which
        // would by default end the test program. The reply is still read after such a failure, as
        // a server may answer before it closes.
        const ssize_t put = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) {
            break;
        }
        sent += static_cast<size_t>(put);
    }
    if (options.halfClose) {
        ::shutdown(fd, SHUT_WR);
    }
    while (Clock::now() < deadline) {
        if (options.replies > 0 && CompleteReplies(result.reply) >= options.replies) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The added millisecond makes up for the truncation in the cast: with 0.4 ms left, a zero
        // timeout would make the loop spin.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            result.closed = true;
            break;
        }
        result.reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

int StatusOf(const std::string& reply)
{
    const std::vector<int> statuses = StatusesOf(reply);
    return statuses.empty() ? -1 : statuses.front();
}

std::vector<int> StatusesOf(const std::string& reply)
{
    std::vector<int> statuses;
    size_t at = 0;
    while ((at = reply.find("HTTP/1.", at)) != std::string::npos) {
        if (at + 12 <= reply.size() && (at == 0 || reply.compare(at - 2, 2, "\r\n") == 0 ||
                                        reply.compare(at - 1, 1, "\n") == 0)) {
            // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the blank
            // after it. The test for 12 characters above makes sure all three digits are there.
            statuses.push_back(std::atoi(reply.c_str() + at + 9));
        }
        at += 7;
    }
    return statuses;
}

std::string BodyOf(const std::string& reply)
{
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return {};
    }
    const std::string head = reply.substr(0, headEnd);
    const size_t field = head.find("Content-Length: ");
    const size_t length =
        field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 16, nullptr, 10);
    // substr stops at the end of the text, so a reply that broke off gives the part that came.
    // Bytes of a following reply are left out.
    return reply.substr(headEnd + 4, length);
}
