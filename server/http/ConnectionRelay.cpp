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

namespace {

// What is held per direction before reading from that side pauses: with
// thousands of connections this stays a few hundred MiB at the very most.
constexpr size_t kMaxPending = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;
// How long, and how much, a closing connection's input is read and dropped.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxDrained = 64u * 1024 * 1024;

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
    Link(int clientFd, int innerFd, size_t maxHeadBytes)
        : client(clientFd), inner(innerFd), scanner(maxHeadBytes)
    {
    }
    int client;
    int inner;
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
    // Answered and closing, the client still sending: what it sends is read
    // and dropped for a while, so that the answer is not lost to a reset.
    bool lingering = false;
    std::chrono::steady_clock::time_point lingerUntil{};
    size_t drained = 0;
};

ConnectionRelay::ConnectionRelay(int listenFd, size_t maxHeadBytes, Handover handover,
                                 Refused refused, bool scanHeads)
    : m_listenFd(listenFd),
      m_maxHeadBytes(maxHeadBytes),
      m_scanHeads(scanHeads),
      m_handover(std::move(handover)),
      m_refused(std::move(refused))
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
    using Clock = std::chrono::steady_clock;
    Clock::time_point acceptPausedUntil{};
    bool acceptPaused = false;
    epoll_event events[256];
    for (;;) {
        const int ready = ::epoll_wait(m_epoll, events, 256, 100);
        if (acceptPaused && m_accepting && Clock::now() > acceptPausedUntil) {
            epoll_event listen{};
            listen.events = EPOLLIN;
            listen.data.fd = m_listenFd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listenFd, &listen);
            acceptPaused = false;
        }
        if (!m_lingering.empty()) {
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
                if (!m_accepting) {
                    continue;
                }
                Accept();
                if (errno == EMFILE || errno == ENFILE) {
                    // No descriptor for now: try again shortly instead of
                    // spinning on the waiting connection.
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listenFd, nullptr);
                    acceptPaused = true;
                    acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                }
                continue;
            }
            int key = fd;
            const auto inner = m_byInner.find(fd);
            if (inner != m_byInner.end()) {
                key = inner->second;
            }
            const auto link = m_links.find(key);
            if (link != m_links.end()) {
                Pump(*link->second);
            }
        }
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
            return;  // errno tells the caller why
        }
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            ::close(client);
            return;
        }
        if (m_command.load() != 0) {
            ::close(client);
            ::close(pair[0]);
            ::close(pair[1]);
            return;
        }
        if (!m_handover(pair[1], reinterpret_cast<sockaddr*>(&address), length)) {
            ::close(client);
            ::close(pair[0]);
            continue;
        }
        auto link = std::make_unique<Link>(client, pair[0], m_maxHeadBytes);
        epoll_event clientEvent{};
        clientEvent.events = EPOLLIN;
        clientEvent.data.fd = client;
        epoll_event innerEvent{};
        innerEvent.events = EPOLLIN;
        innerEvent.data.fd = pair[0];
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, client, &clientEvent);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, pair[0], &innerEvent);
        m_byInner[pair[0]] = client;
        m_links[client] = std::move(link);
        m_open.fetch_add(1);
    }
}

void ConnectionRelay::Pump(Link& link)
{
    char buffer[kChunk];
    if (link.lingering) {
        for (;;) {
            const ssize_t got = ::recv(link.client, buffer, sizeof buffer, 0);
            if (got > 0) {
                link.drained += static_cast<size_t>(got);
                if (link.drained <= kMaxDrained) {
                    continue;
                }
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            Close(link.client);
            return;
        }
    }
    for (bool progress = true; progress;) {
        progress = false;
        if (!link.clientEof && !link.refused && link.up.size() < kMaxPending) {
            const ssize_t got = ::recv(link.client, buffer, sizeof buffer, 0);
            if (got > 0) {
                progress = true;
                if (!m_scanHeads) {
                    link.up.append(buffer, static_cast<size_t>(got));
                } else if (!link.scanner.Take(std::string_view(buffer, static_cast<size_t>(got)),
                                              link.up)) {
                    link.refused = true;
                    if (m_refused) {
                        m_refused(link.scanner.status(), link.scanner.reason());
                    }
                }
            } else if (got == 0) {
                link.clientEof = true;
                progress = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Close(link.client);
                return;
            }
        }
        if (!link.up.empty() && !link.innerEof) {
            const ssize_t put = ::send(link.inner, link.up.data(), link.up.size(), MSG_NOSIGNAL);
            if (put > 0) {
                link.up.erase(0, static_cast<size_t>(put));
                progress = true;
            } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                link.up.clear();
                link.innerEof = true;
                progress = true;
            }
        }
        if (link.up.empty() && (link.clientEof || link.refused) && !link.upShut && !link.innerEof) {
            ::shutdown(link.inner, SHUT_WR);
            link.upShut = true;
        }
        if (!link.innerEof && link.down.size() < kMaxPending) {
            const ssize_t got = ::recv(link.inner, buffer, sizeof buffer, 0);
            if (got > 0) {
                link.down.append(buffer, static_cast<size_t>(got));
                progress = true;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                link.innerEof = true;
                progress = true;
            }
        }
        if (link.innerEof && link.down.empty() && link.refused && !link.refusalQueued) {
            link.down = RefusalText(link.scanner.status(), link.scanner.reason());
            link.refusalQueued = true;
        }
        if (!link.down.empty()) {
            const ssize_t put =
                ::send(link.client, link.down.data(), link.down.size(), MSG_NOSIGNAL);
            if (put > 0) {
                link.down.erase(0, static_cast<size_t>(put));
                progress = true;
            } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Close(link.client);
                return;
            }
        }
        if (link.innerEof && link.down.empty() && (!link.refused || link.refusalQueued)) {
            if (link.clientEof) {
                Close(link.client);
                return;
            }
            ::shutdown(link.client, SHUT_WR);
            link.lingering = true;
            link.lingerUntil = std::chrono::steady_clock::now() + kLinger;
            m_lingering.insert(link.client);
            epoll_event client{};
            client.data.fd = link.client;
            client.events = EPOLLIN;
            link.clientEvents = client.events;
            ::epoll_ctl(m_epoll, link.clientWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link.client,
                        &client);
            link.clientWatched = true;
            if (link.innerWatched) {
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, link.inner, nullptr);
                link.innerWatched = false;
            }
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
