/*
 * Formats an alert as one syslog line and sends it over a fresh socket for each delivery. Deliver
 * resolves the host, connects, builds the text with SyslogLine and sends until every byte is
 * handed over. The socket does not block, and WaitFor polls it against one deadline that the
 * connect and all sends share. Failures return false with the cause in why.
 */
#include "SyslogChannel.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "AlertText.h"
#include "HostileText.h"

namespace alerts {

namespace {

// local0.warning
constexpr int kPriority = 16 * 8 + 4;
constexpr size_t kMaxLine = 2048;
constexpr size_t kMaxParam = 256;

// Owns one descriptor and closes it on every return path of Deliver. Copying is deleted because
// two owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        // A failed socket call leaves -1 here, which must not reach close.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Lets a unique_ptr release the whole list that getaddrinfo allocated.
struct AddressFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// A token of printable ASCII without blanks, as the header's fields are.
std::string HeaderToken(const std::string& text, size_t maxBytes)
{
    std::string token;
    // The cut may split a multi-byte character, which does no harm since each byte outside
    // printable ASCII becomes an underscore: "web 1" gives "web_1".
    for (const char c : text.substr(0, maxBytes)) {
        token += (c > 0x20 && c < 0x7F) ? c : '_';
    }
    // An empty field would shift the ones after it, so the nil value "-" stands in.
    return token.empty() ? "-" : token;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a deadline already past gives 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True means only that poll reported something, which may be an error condition. The caller learns
// the outcome from SO_ERROR or from the next send.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0) {
            return true;
        }
        // An interrupted poll starts again with the time that is left, so signals do not extend
        // the deadline.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

std::string Errno(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

SyslogChannel::SyslogChannel(SyslogSettings settings, int timeoutSeconds)
    : m_settings(std::move(settings)), m_timeoutSeconds(timeoutSeconds)
{
}

std::string SyslogLine(const store::OutboxAlert& alert, const AlertFacts& facts,
                       const std::string& hostName, int pid)
{
    std::string data = "[alert@32473";
    const auto param = [&data](const char* name, const std::string& value) {
        data += std::string(" ") + name + "=\"" + SdParamValue(value, kMaxParam) + "\"";
    };
    param("id", DeliveryId(alert));
    param("trigger", facts.trigger);
    param("rule", facts.rule);
    param("kind", facts.kind);
    param("app", facts.app);
    param("version", facts.version);
    param("host_uuid", facts.hostUuid);
    param("ip", facts.hostIp);
    param("issue", std::to_string(facts.issueId));
    param("count", std::to_string(facts.count));
    // PlanGroup sets -1 for a kill-self event without a code, and the parameter is then left out.
    if (facts.reason >= 0) {
        param("reason", std::to_string(facts.reason));
    }
    param("link", facts.link);
    data += "]";
    std::string line = "<" + std::to_string(kPriority) + ">1 " + IsoTime(facts.firedMs) + " " +
                       HeaderToken(hostName, 255) + " vexil-report " + std::to_string(pid) + " " +
                       HeaderToken(facts.trigger, 32) + " " + data + " ";
    const std::string message = AlertLine(Summary(facts), kMaxLine);
    // The sizes are unsigned, so a header longer than kMaxLine must give 0 rather than wrap
    // around. A header of 500 bytes leaves 1548 for the message.
    const size_t room = line.size() < kMaxLine ? kMaxLine - line.size() : 0;
    return line + message.substr(0, text::Utf8Prefix(message, room));
}

bool SyslogChannel::Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                            std::string& why)
{
    // Taken before the lookup, so a slow resolver uses up time that connect and send would have
    // had.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = m_settings.tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m_settings.port);
    const int looked = ::getaddrinfo(m_settings.host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0) {
        why = "syslog: cannot resolve the host: " + std::string(gai_strerror(looked));
        return false;
    }
    std::unique_ptr<addrinfo, AddressFree> addresses(found);
    // Non-blocking mode makes connect and send return at once, which leaves the waiting to
    // WaitFor. The close-on-exec flag keeps the socket out of programs the server starts.
    Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        why = "syslog: " + Errno("socket");
        return false;
    }
    // For UDP this only fixes the peer address, so the same send call serves both protocols.
    if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !WaitFor(socket.fd(), POLLOUT, deadline)) {
            why = "syslog: " +
                  (errno == EINPROGRESS ? std::string("connect timed out") : Errno("connect"));
            return false;
        }
        // A writable socket does not prove that a TCP connect succeeded; SO_ERROR holds its real
        // result.
        int failure = 0;
        socklen_t length = sizeof failure;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) {
            why = std::string("syslog: connect: ") + std::strerror(failure);
            return false;
        }
    }
    // The zeroed last byte keeps a truncated name terminated. If the call fails, the empty name
    // becomes "-" in the header.
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    const std::string line = SyslogLine(alert, facts, name, static_cast<int>(::getpid()));
    // TCP: an octet-counted frame; UDP: the message is the datagram.
    const std::string frame = m_settings.tcp ? std::to_string(line.size()) + " " + line : line;
    size_t sent = 0;
    while (sent < frame.size()) {
        // TCP may take only part of the frame, so the loop goes on from sent. MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a signal that would end the process.
        const ssize_t wrote =
            ::send(socket.fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && errno == EAGAIN && WaitFor(socket.fd(), POLLOUT, deadline)) {
            continue;
        }
        why = "syslog: " + (errno == EAGAIN ? std::string("send timed out") : Errno("send"));
        return false;
    }
    // The local system has taken all the bytes; syslog sends no acknowledgement that could confirm
    // more.
    return true;
}

}  // namespace alerts
