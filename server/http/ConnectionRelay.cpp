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
#include <unordered_map>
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

// Content-Length counts the newline added to the reason: "bad" gives 4. A status other than 431
// goes out with the phrase Bad Request.
std::string RefusalText(int status, const std::string& reason)
{
    const char* phrase = status == 431 ? "Request Header Fields Too Large" : "Bad Request";
    const std::string body = reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// One pumping thread and the connections dealt to it. The accepting thread
// adds links and, at the connection limit, closes one; it does both under
// the mutex, which the pumping thread holds while it works on its links.
struct ConnectionRelay::Shard {
    int epoll = -1;
    int wake = -1;  // eventfd: stop
    std::thread thread;
    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<Link>> links;  // by the client's descriptor
    std::unordered_map<int, int> byInner;                  // inner descriptor -> client's
    std::set<int> lingering;                               // clients being drained before the close
};

struct ConnectionRelay::Link {
    Link(Shard& owner, int clientFd, int innerFd, int handedFd, size_t maxHeadBytes)
        : shard(owner), client(clientFd), inner(innerFd), handed(handedFd), scanner(maxHeadBytes)
    {
    }
    Shard& shard;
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
    // Whether a read may find something: set by epoll's word, cleared by a
    // read that found less than it asked for, so that a wake-up costs no
    // read that can only come back empty.
    bool clientReadable = false;
    bool innerReadable = false;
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
    const unsigned threads = m_limits.threads == 0 ? 1 : m_limits.threads;
    for (unsigned i = 0; i < threads; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        shard->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.fd = shard->wake;
        const bool ready = shard->epoll >= 0 && shard->wake >= 0 &&
                           ::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, shard->wake, &stop) == 0;
        m_shards.push_back(std::move(shard));
        if (!ready) {
            error = std::string("cannot watch the connections: ") + ::strerror(errno);
            Stop();
            return false;
        }
    }
    for (auto& shard : m_shards) {
        Shard* const own = shard.get();
        shard->thread = std::thread([this, own] { RunShard(*own); });
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void ConnectionRelay::StopAccepting()
{
    if (!m_thread.joinable()) {
        return;
    }
    // Moves only from 0 to 1, so a 2 set by Stop is never taken back.
    int expected = 0;
    m_command.compare_exchange_strong(expected, 1);
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    // Until the thread has let go of the listening socket, it may still hand
    // a connection over; the caller may stop the parser once this returns.
    for (int i = 0; i < 500 && !m_acceptStopped.load(); ++i) {
        // 500 rounds of 2 ms: the wait ends after about a second even if the flag has not come.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ConnectionRelay::Wake(int fd)
{
    const uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
}

void ConnectionRelay::Stop()
{
    m_command = 2;
    if (m_thread.joinable()) {
        Wake(m_wake);
        m_thread.join();
    }
    for (auto& shard : m_shards) {
        if (shard->thread.joinable()) {
            Wake(shard->wake);
            shard->thread.join();
        }
        for (auto& entry : shard->links) {
            ::close(entry.second->client);
            ::close(entry.second->inner);
        }
        shard->links.clear();
        shard->byInner.clear();
        shard->lingering.clear();
        if (shard->epoll >= 0) {
            ::close(shard->epoll);
        }
        if (shard->wake >= 0) {
            ::close(shard->wake);
        }
    }
    m_shards.clear();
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
            if (fd == m_listenFd && m_accepting) {
                Accept();
            }
        }
    }
}

void ConnectionRelay::RunShard(Shard& shard)
{
    epoll_event events[256];
    for (;;) {
        int timeout = -1;
        {
            // Lingering connections are let go on time, even when silent.
            std::lock_guard<std::mutex> lock(shard.mutex);
            if (!shard.lingering.empty()) {
                timeout = 100;
            }
        }
        const int ready = ::epoll_wait(shard.epoll, events, 256, timeout);
        if (m_command.load() == 2) {
            return;
        }
        std::lock_guard<std::mutex> lock(shard.mutex);
        ExpireLingering(shard);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == shard.wake) {
                uint64_t count = 0;
                (void)::read(shard.wake, &count, sizeof count);
                continue;
            }
            // A descriptor closed for a newcomer since the wait is no
            // longer found; one reused since is merely pumped once more.
            const auto inner = shard.byInner.find(fd);
            const bool fromInner = inner != shard.byInner.end();
            const auto link = shard.links.find(fromInner ? inner->second : fd);
            if (link == shard.links.end()) {
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                (fromInner ? link->second->innerReadable : link->second->clientReadable) = true;
            }
            Pump(*link->second);
        }
    }
}

void ConnectionRelay::ExpireLingering(Shard& shard)
{
    if (shard.lingering.empty()) {
        return;
    }
    const auto now = Clock::now();
    std::vector<Link*> expired;
    for (const int key : shard.lingering) {
        const auto link = shard.links.find(key);
        if (link != shard.links.end() && link->second->lingerUntil < now) {
            expired.push_back(link->second.get());
        }
    }
    for (Link* link : expired) {
        Close(*link);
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
        m_callbacks.notice("out of file descriptors with " + std::to_string(m_open.load()) +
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
        if (m_open.load() >= m_limits.maxConnections && !MakeRoom()) {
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
    Shard& shard = *m_shards[m_nextShard];
    m_nextShard = (m_nextShard + 1) % m_shards.size();
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto link = std::make_unique<Link>(shard, client, inner, handed, m_limits.maxHeadBytes);
    epoll_event clientEvent{};
    clientEvent.events = EPOLLIN;
    clientEvent.data.fd = client;
    epoll_event innerEvent{};
    innerEvent.events = EPOLLIN;
    innerEvent.data.fd = inner;
    shard.byInner[inner] = client;
    shard.links[client] = std::move(link);
    m_open.fetch_add(1);
    ::epoll_ctl(shard.epoll, EPOLL_CTL_ADD, client, &clientEvent);
    ::epoll_ctl(shard.epoll, EPOLL_CTL_ADD, inner, &innerEvent);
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
// every connection has a request under way. Every shard is held still
// meanwhile, so that the count and the choice are exact.
bool ConnectionRelay::MakeRoom()
{
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(m_shards.size());
    size_t open = 0;
    for (auto& shard : m_shards) {
        held.emplace_back(shard->mutex);
        open += shard->links.size();
    }
    if (open < m_limits.maxConnections) {
        return true;  // a connection closed since the count
    }
    Link* idlest = nullptr;
    for (auto& shard : m_shards) {
        for (auto& entry : shard->links) {
            Link& link = *entry.second;
            const bool earlier =
                idlest == nullptr || (link.lingering && !idlest->lingering) ||
                (link.lingering == idlest->lingering && link.active < idlest->active);
            if (earlier && Idle(link)) {
                idlest = &link;
            }
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    Close(*idlest);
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
        Close(link);
        return;
    }
}

ConnectionRelay::Step ConnectionRelay::ReadClient(Link& link, char* buffer, size_t size)
{
    if (!link.clientReadable || link.clientEof || link.refused || link.up.size() >= kMaxPending) {
        return Step::kNone;
    }
    const ssize_t got = ::recv(link.client, buffer, size, 0);
    if (got < 0 || static_cast<size_t>(got) < size) {
        link.clientReadable = false;
    }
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
    if (!link.innerReadable || link.innerEof || link.down.size() >= kMaxPending) {
        return Step::kNone;
    }
    const ssize_t got = ::recv(link.inner, buffer, size, 0);
    if (got < 0 || static_cast<size_t>(got) < size) {
        link.innerReadable = false;
    }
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
        Close(link);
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
    link.shard.lingering.insert(link.client);
    epoll_event client{};
    client.data.fd = link.client;
    client.events = EPOLLIN;
    link.clientEvents = client.events;
    ::epoll_ctl(link.shard.epoll, link.clientWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link.client,
                &client);
    link.clientWatched = true;
    if (link.innerWatched) {
        ::epoll_ctl(link.shard.epoll, EPOLL_CTL_DEL, link.inner, nullptr);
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
                Close(link);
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
        ::epoll_ctl(link.shard.epoll, EPOLL_CTL_DEL, link.client, nullptr);
        link.clientWatched = false;
    } else if (client.events != 0 && (!link.clientWatched || client.events != link.clientEvents)) {
        ::epoll_ctl(link.shard.epoll, link.clientWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                    link.client, &client);
        link.clientWatched = true;
        link.clientEvents = client.events;
    }
    if (link.innerEof) {
        if (link.innerWatched) {
            ::epoll_ctl(link.shard.epoll, EPOLL_CTL_DEL, link.inner, nullptr);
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
        ::epoll_ctl(link.shard.epoll, EPOLL_CTL_MOD, link.inner, &inner);
        link.innerEvents = inner.events;
    }
}

// Under the shard's mutex; link is gone once this returns.
void ConnectionRelay::Close(Link& link)
{
    Shard& shard = link.shard;
    const int client = link.client;
    if (link.clientWatched) {
        ::epoll_ctl(shard.epoll, EPOLL_CTL_DEL, link.client, nullptr);
    }
    if (link.innerWatched) {
        ::epoll_ctl(shard.epoll, EPOLL_CTL_DEL, link.inner, nullptr);
    }
    ::close(link.client);
    ::close(link.inner);
    shard.byInner.erase(link.inner);
    shard.lingering.erase(client);
    shard.links.erase(client);
    m_open.fetch_sub(1);
}

}  // namespace http
