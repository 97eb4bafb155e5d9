#include "ConnectionRelay.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "HeadScanner.h"

namespace http {

namespace {

// What is held per direction before reading from that side pauses: with
// thousands of connections this stays a few hundred MiB at the very most.
constexpr size_t kMaxPending = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;
// How long, and how much, a closing connection's input is read and dropped.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxDrained = 64u * 1024 * 1024;
constexpr auto kNoticeEvery = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::string RefusalText(int status, const std::string& reason)
{
    const char* phrase = status == 431 ? "Request Header Fields Too Large" : "Bad Request";
    const std::string body = reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

struct ConnectionRelay::Link {
    Link(int clientFd, int innerFd, int handedFd, size_t maxHeadBytes)
        : client(clientFd), inner(innerFd), handed(handedFd), scanner(maxHeadBytes)
    {
    }
    int client;
    int inner;
    int handed;  // the pair's other end, the parser's
    HeadScanner scanner;
    std::string up;    // scanned, for the parser
    std::string down;  // the parser's answers, for the client
    bool clientEof = false;
    bool innerEof = false;
    bool upShut = false;
    bool refused = false;
    bool refusalQueued = false;
    bool innerWatched = true;
    bool clientWatched = true;
    // What epoll watches for now: changed only when it must change, as a
    // request and its answer each wake the relay once.
    uint32_t clientEvents = EPOLLIN;
    uint32_t innerEvents = EPOLLIN;
    // The last byte either way: the idlest connection gives way first.
    std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
    // Answered and closing, the client still sending: what it sends is read
    // and dropped for a while, so that the answer is not lost to a reset.
    bool lingering = false;
    std::chrono::steady_clock::time_point lingerUntil{};
    size_t drained = 0;
};

ConnectionRelay::ConnectionRelay(int listenFd, Limits limits, Callbacks callbacks)
    : m_listenFd(listenFd), m_limits(limits), m_callbacks(std::move(callbacks))
{
}

ConnectionRelay::~ConnectionRelay()
{
    Stop();
}

bool ConnectionRelay::Start(std::string& error)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.fd = m_listenFd;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wake;
    if (m_epoll < 0 || m_wake < 0 ||
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listenFd, &listen) != 0 ||
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
        error = std::string("cannot watch the connections: ") + ::strerror(errno);
        return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void ConnectionRelay::StopAccepting()
{
    if (!m_thread.joinable()) {
        return;
    }
    int expected = 0;
    m_command.compare_exchange_strong(expected, 1);
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    // Until the thread has let go of the listening socket, it may still hand
    // a connection over; the caller may stop the parser once this returns.
    for (int i = 0; i < 500 && !m_acceptStopped.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ConnectionRelay::Stop()
{
    if (m_thread.joinable()) {
        m_command = 2;
        const uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (auto& entry : m_links) {
        ::close(entry.second->client);
        ::close(entry.second->inner);
    }
    m_links.clear();
    m_byInner.clear();
    if (m_epoll >= 0) {
        ::close(m_epoll);
        m_epoll = -1;
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

void ConnectionRelay::Run()
{
    epoll_event events[256];
    for (;;) {
        const int ready = ::epoll_wait(m_epoll, events, 256, 100);
        if (m_acceptPaused && m_accepting && Clock::now() > m_acceptPausedUntil) {
            epoll_event listen{};
            listen.events = EPOLLIN;
            listen.data.fd = m_listenFd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listenFd, &listen);
            m_acceptPaused = false;
        }
        ExpireLingering();
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_wake) {
                uint64_t count = 0;
                (void)::read(m_wake, &count, sizeof count);
                if (m_command.load() == 2) {
                    return;
                }
                if (m_accepting) {
                    m_accepting = false;
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listenFd, nullptr);
                }
                m_acceptStopped = true;
                continue;
            }
            if (fd == m_listenFd) {
                if (m_accepting) {
                    Accept();
                }
                continue;
            }
            const auto inner = m_byInner.find(fd);
            const auto link = m_links.find(inner != m_byInner.end() ? inner->second : fd);
            if (link != m_links.end()) {
                Pump(*link->second);
            }
        }
    }
}

void ConnectionRelay::ExpireLingering()
{
    if (m_lingering.empty()) {
        return;
    }
    const auto now = Clock::now();
    std::vector<int> expired;
    for (const int key : m_lingering) {
        const auto link = m_links.find(key);
        if (link == m_links.end() || link->second->lingerUntil < now) {
            expired.push_back(key);
        }
    }
    for (const int key : expired) {
        m_lingering.erase(key);
        Close(key);
    }
}

// No descriptor for now: try again shortly instead of spinning on the
// waiting connection.
void ConnectionRelay::PauseAccepting()
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listenFd, nullptr);
    m_acceptPaused = true;
    m_acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
}

void ConnectionRelay::OutOfDescriptors()
{
    PauseAccepting();
    const auto now = Clock::now();
    if (m_callbacks.notice && now - m_lastNotice > kNoticeEvery) {
        m_lastNotice = now;
        m_callbacks.notice("out of file descriptors with " + std::to_string(m_links.size()) +
                           " connections open: new connections are refused; raise the descriptor "
                           "limit or lower the connection limit");
    }
}

void ConnectionRelay::Accept()
{
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int client = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                OutOfDescriptors();
            }
            return;
        }
        if (m_command.load() != 0) {
            ::close(client);
            return;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            const bool descriptors = errno == EMFILE || errno == ENFILE;
            ::close(client);
            if (descriptors) {
                OutOfDescriptors();
            }
            return;
        }
        if (!m_callbacks.handover(pair[1], reinterpret_cast<sockaddr*>(&address), length)) {
            ::close(client);
            ::close(pair[0]);
            continue;
        }
        // Room is made only for a connection the parser took (not one over
        // its address's limit). When every connection is under way the new
        // one goes; the parser sees its end close.
        if (m_links.size() >= m_limits.maxConnections && !MakeRoom()) {
            ::close(client);
            ::close(pair[0]);
            continue;
        }
        Adopt(client, pair[0], pair[1]);
    }
}

void ConnectionRelay::Adopt(int client, int inner, int handed)
{
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto link = std::make_unique<Link>(client, inner, handed, m_limits.maxHeadBytes);
    epoll_event clientEvent{};
    clientEvent.events = EPOLLIN;
    clientEvent.data.fd = client;
    epoll_event innerEvent{};
    innerEvent.events = EPOLLIN;
    innerEvent.data.fd = inner;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, client, &clientEvent);
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, inner, &innerEvent);
    m_byInner[inner] = client;
    m_links[client] = std::move(link);
    m_open.fetch_add(1);
}

bool ConnectionRelay::Idle(const Link& link) const
{
    if (link.lingering) {
        return true;
    }
    if (!link.scanner.Between() || !link.up.empty() || !link.down.empty() || link.refused) {
        return false;
    }
    return !m_callbacks.busy || !m_callbacks.busy(link.handed);
}

// Closes the connection idle the longest, lingering ones first; false when
// every connection has a request under way.
bool ConnectionRelay::MakeRoom()
{
    const Link* idlest = nullptr;
    for (const auto& entry : m_links) {
        const Link& link = *entry.second;
        const bool earlier = idlest == nullptr || (link.lingering && !idlest->lingering) ||
                             (link.lingering == idlest->lingering && link.active < idlest->active);
        if (earlier && Idle(link)) {
            idlest = &link;
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    Close(idlest->client);
    m_evicted.fetch_add(1);
    return true;
}

void ConnectionRelay::Drain(Link& link)
{
    char buffer[kChunk];
    for (;;) {
        const ssize_t got = ::recv(link.client, buffer, sizeof buffer, 0);
        if (got > 0) {
            link.drained += static_cast<size_t>(got);
            if (link.drained <= kMaxDrained) {
                continue;
            }
        } else if (got < 0 && WouldBlock()) {
            return;
        }
        Close(link.client);
        return;
    }
}

ConnectionRelay::Step ConnectionRelay::ReadClient(Link& link, char* buffer, size_t size)
{
    if (link.clientEof || link.refused || link.up.size() >= kMaxPending) {
        return Step::kNone;
    }
    const ssize_t got = ::recv(link.client, buffer, size, 0);
    if (got == 0) {
        link.clientEof = true;
        return Step::kProgress;
    }
    if (got < 0) {
        return WouldBlock() ? Step::kNone : Step::kClosed;
    }
    if (!m_limits.scanHeads) {
        link.up.append(buffer, static_cast<size_t>(got));
        return Step::kProgress;
    }
    if (!link.scanner.Take(std::string_view(buffer, static_cast<size_t>(got)), link.up)) {
        link.refused = true;
        if (m_callbacks.refused) {
            m_callbacks.refused(link.scanner.status(), link.scanner.reason());
        }
    }
    return Step::kProgress;
}

ConnectionRelay::Step ConnectionRelay::WriteInner(Link& link)
{
    Step step = Step::kNone;
    if (!link.up.empty() && !link.innerEof) {
        const ssize_t put = ::send(link.inner, link.up.data(), link.up.size(), MSG_NOSIGNAL);
        if (put > 0) {
            link.up.erase(0, static_cast<size_t>(put));
            step = Step::kProgress;
        } else if (put < 0 && !WouldBlock()) {
            link.up.clear();
            link.innerEof = true;
            step = Step::kProgress;
        }
    }
    // All the client sent (or all before a refused head) is with the parser.
    if (link.up.empty() && (link.clientEof || link.refused) && !link.upShut && !link.innerEof) {
        ::shutdown(link.inner, SHUT_WR);
        link.upShut = true;
    }
    return step;
}

ConnectionRelay::Step ConnectionRelay::ReadInner(Link& link, char* buffer, size_t size)
{
    if (link.innerEof || link.down.size() >= kMaxPending) {
        return Step::kNone;
    }
    const ssize_t got = ::recv(link.inner, buffer, size, 0);
    if (got > 0) {
        link.down.append(buffer, static_cast<size_t>(got));
        return Step::kProgress;
    }
    if (got == 0 || !WouldBlock()) {
        link.innerEof = true;
        return Step::kProgress;
    }
    return Step::kNone;
}

ConnectionRelay::Step ConnectionRelay::WriteClient(Link& link)
{
    // The refusal goes after every answer the parser gave before it.
    if (link.innerEof && link.down.empty() && link.refused && !link.refusalQueued) {
        link.down = RefusalText(link.scanner.status(), link.scanner.reason());
        link.refusalQueued = true;
    }
    if (link.down.empty()) {
        return Step::kNone;
    }
    const ssize_t put = ::send(link.client, link.down.data(), link.down.size(), MSG_NOSIGNAL);
    if (put > 0) {
        link.down.erase(0, static_cast<size_t>(put));
        return Step::kProgress;
    }
    return put < 0 && !WouldBlock() ? Step::kClosed : Step::kNone;
}

// Once the parser is done and every answer is out: closed, or lingering
// while the client still sends. True when the link is no longer pumped.
bool ConnectionRelay::Finish(Link& link)
{
    if (!link.innerEof || !link.down.empty() || (link.refused && !link.refusalQueued)) {
        return false;
    }
    if (link.clientEof) {
        Close(link.client);
        return true;
    }
    Linger(link);
    return true;
}

void ConnectionRelay::Linger(Link& link)
{
    ::shutdown(link.client, SHUT_WR);
    link.lingering = true;
    link.lingerUntil = Clock::now() + kLinger;
    m_lingering.insert(link.client);
    epoll_event client{};
    client.data.fd = link.client;
    client.events = EPOLLIN;
    link.clientEvents = client.events;
    ::epoll_ctl(m_epoll, link.clientWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link.client, &client);
    link.clientWatched = true;
    if (link.innerWatched) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.inner, nullptr);
        link.innerWatched = false;
    }
}

void ConnectionRelay::Pump(Link& link)
{
    if (link.lingering) {
        Drain(link);
        return;
    }
    char buffer[kChunk];
    for (bool progress = true; progress;) {
        const Step steps[] = {ReadClient(link, buffer, sizeof buffer), WriteInner(link),
                              ReadInner(link, buffer, sizeof buffer), WriteClient(link)};
        progress = false;
        for (const Step step : steps) {
            if (step == Step::kClosed) {
                Close(link.client);
                return;
            }
            progress = progress || step == Step::kProgress;
        }
        if (progress) {
            link.active = Clock::now();
        }
        if (Finish(link)) {
            return;
        }
    }
    Watch(link);
}

void ConnectionRelay::Watch(Link& link)
{
    epoll_event client{};
    client.data.fd = link.client;
    client.events = 0;
    if (!link.clientEof && !link.refused && link.up.size() < kMaxPending) {
        client.events |= EPOLLIN;
    }
    if (!link.down.empty()) {
        client.events |= EPOLLOUT;
    }
    // A client that has hung up would be reported ready again and again:
    // it is left out while nothing is to be done with it.
    if (client.events == 0 && link.clientWatched) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.client, nullptr);
        link.clientWatched = false;
    } else if (client.events != 0 && (!link.clientWatched || client.events != link.clientEvents)) {
        ::epoll_ctl(m_epoll, link.clientWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link.client,
                    &client);
        link.clientWatched = true;
        link.clientEvents = client.events;
    }
    if (link.innerEof) {
        if (link.innerWatched) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.inner, nullptr);
            link.innerWatched = false;
        }
        return;
    }
    epoll_event inner{};
    inner.data.fd = link.inner;
    inner.events = 0;
    if (link.down.size() < kMaxPending) {
        inner.events |= EPOLLIN;
    }
    if (!link.up.empty()) {
        inner.events |= EPOLLOUT;
    }
    if (inner.events != link.innerEvents) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, link.inner, &inner);
        link.innerEvents = inner.events;
    }
}

void ConnectionRelay::Close(int key)
{
    const auto found = m_links.find(key);
    if (found == m_links.end()) {
        return;
    }
    Link& link = *found->second;
    if (link.clientWatched) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.client, nullptr);
    }
    if (link.innerWatched) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.inner, nullptr);
    }
    ::close(link.client);
    ::close(link.inner);
    m_byInner.erase(link.inner);
    m_lingering.erase(key);
    m_links.erase(found);
    m_open.fetch_sub(1);
}

}  // namespace http
