/*
 * Serves HTTP/1.1 on loopback and answers or misbehaves as a script says. The accept thread polls
 * the listening socket and the stop pipe and starts a thread running serve() for each connection
 * it keeps; serve() reads requests through a Peer, records them and replies. The mutex guards the
 * script and the recorded requests, while the connection list belongs to the accept thread until
 * the destructor has joined it. The byte the destructor writes to the stop pipe is left unread, so
 * the pipe stays readable and ends the waits of all threads.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <stdexcept>

namespace {

// Tested before each further read, so the buffer can pass it by one chunk: at exactly 65536 bytes
// one more read is allowed and may bring it to 131072.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// How long a closing connection waits for the client to take the last bytes.
constexpr int kLingerMs = 1000;

// The result is a view into text, so it lives no longer than text does. For " \tclose " the first
// kept index is 2 and the last 6, which gives 5 characters; a blank text gives an empty view.
std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes must match first: strncasecmp reads a.size() bytes of both views, and a view need
    // not end in a NUL.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* ReasonPhrase(int status)
{
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Keeps the status line well formed for a status not listed: 418 goes out as "HTTP/1.1
            // 418 Status".
            return "Status";
    }
}

// One accepted connection: its socket, the bytes read but not yet consumed,
// and waits that end when the server stops.
class Peer {
public:
    // Takes ownership of fd, which the destructor closes; stopFd is only watched and stays the
    // server's.
    Peer(int fd, int stopFd) : m_fd(fd), m_stopFd(stopFd) {}
    ~Peer()
    {
        if (m_reset) {
            // Linger switched on with a time of zero makes close() drop unsent bytes and send a
            // reset instead of a FIN, so it has to be set before the close.
            const linger abort{1, 0};
            setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(m_fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Handed out by reference so that the readers can erase what they consumed; what stays is the
    // start of the next request.
    std::string& pending() { return m_pending; }

    // Reads what arrives, at most max bytes. False when the client closed,
    // the socket failed or the server stops.
    bool readMore(size_t max)
    {
        if (!waitFor(POLLIN, -1)) {
            return false;
        }
        char buffer[kReadChunk];
        // max must be above zero: recv would return 0 for an empty read, which the next test takes
        // for a closed client. The callers ask only while bytes are missing.
        const ssize_t got = ::recv(m_fd, buffer, std::min(max, sizeof buffer), 0);
        if (got <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(got));
        return true;
    }

    bool sendAll(std::string_view data)
    {
        while (!data.empty()) {
            if (!waitFor(POLLOUT, -1)) {
                return false;
            }
            // Even a writable socket may lack room for all of data. MSG_DONTWAIT sends what fits
            // and goes back to waitFor(), which sees the stop signal, where a blocking send would
            // not. MSG_NOSIGNAL turns the SIGPIPE of a vanished client into an error return.
            const ssize_t sent =
                ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // False when the server stops during the pause.
    bool pause(std::chrono::milliseconds duration)
    {
        pollfd stop{m_stopFd, POLLIN, 0};
        // Only a time-out makes poll return 0, so true means the whole pause went by.
        return ::poll(&stop, 1, static_cast<int>(duration.count())) == 0;
    }

    // True when bytes arrived (or were already read) within timeoutMs.
    bool awaitData(int timeoutMs) { return !m_pending.empty() || waitFor(POLLIN, timeoutMs); }

    // Returns when the client has closed its side (without reading what it
    // sends), the server stops, or timeoutMs passed (-1: no limit).
    void waitUntilGone(int timeoutMs) { waitFor(POLLRDHUP, timeoutMs); }

    // Sends the last bytes gently: end our side, then give the client a
    // moment to read them before the socket goes.
    void finish()
    {
        endOurSide();
        waitUntilGone(kLingerMs);
    }

    // Sends FIN. Closing the socket with request bytes unread then resets
    // the connection, which the client, having seen the FIN, reports on
    // its next send as EPIPE: the case that raises SIGPIPE.
    void endOurSide() { ::shutdown(m_fd, SHUT_WR); }

    // Only sets a flag: the reset itself happens when the Peer is destroyed.
    void resetOnClose() { m_reset = true; }

private:
    // True when the socket reports one of events (or an error or hang-up,
    // which the following call then sees); false on stop or time-out.
    bool waitFor(short events, int timeoutMs)
    {
        for (;;) {
            pollfd fds[2] = {{m_fd, events, 0}, {m_stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // Stop is tested before the socket, so a client that keeps sending cannot hold its
            // thread once the server stops.
            if (ready <= 0 || fds[1].revents != 0) {
                return false;
            }
            return fds[0].revents != 0;
        }
    }

    int m_fd;
    int m_stopFd;
    bool m_reset = false;
    std::string m_pending;
};

// Parses "METHOD target version" and "Name: value" lines of a request head
// (without its blank line).
bool ParseHead(std::string_view head, LoopbackServer::Request& request)
{
    // For "GET /update HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
    // from index 4. A head without header lines has no line break: end is npos, the whole head is
    // the request line and the loop below is skipped.
    size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const size_t first = line.find(' ');
    // Without a first space the search starts at npos and finds nothing; adding 1 to npos would
    // wrap to 0 and search from the start.
    const size_t second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return false;
    }
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    request.version = std::string(line.substr(second + 1));
    while (end != std::string_view::npos) {
        head.remove_prefix(end + 2);
        end = head.find("\r\n");
        const std::string_view field = head.substr(0, end);
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        request.headers.emplace_back(std::string(Trim(field.substr(0, colon))),
                                     std::string(Trim(field.substr(colon + 1))));
    }
    return true;
}

bool ReadHead(Peer& peer, LoopbackServer::Request& request)
{
    std::string& pending = peer.pending();
    size_t end;
    // The whole buffer is searched again after each read because the four end bytes may arrive
    // split over two reads.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHeadBytes || !peer.readMore(kReadChunk)) {
            return false;
        }
    }
    // ParseHead() works on a view into pending and copies what it keeps, so it must be done before
    // the erase. The erase also takes the 4 end bytes and leaves the start of the body, if it came
    // along.
    const bool parsed = ParseHead(std::string_view(pending).substr(0, end), request);
    pending.erase(0, end + 4);
    return parsed;
}

bool ReadBody(Peer& peer, LoopbackServer::Request& request)
{
    if (request.header("Transfer-Encoding")) {
        return false;
    }
    size_t length = 0;
    // No Content-Length means an empty body.
    if (const auto declared = request.header("Content-Length")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(declared->c_str(), &end, 10);
        // The number must fill the whole value: "12abc" stops at the 'a' and is refused. An empty
        // value needs its own test, since end then points at the closing NUL as well.
        if (declared->empty() || *end != '\0') {
            return false;
        }
        length = static_cast<size_t>(value);
    }
    std::string& pending = peer.pending();
    while (pending.size() < length) {
        // Asks only for the missing bytes, so this read takes nothing of a request that follows.
        if (!peer.readMore(length - pending.size())) {
            return false;
        }
    }
    request.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

// The default script gives a 200 with Content-Length 2 and the body "ok". A redirect ignores the
// script's status and sends 301.
std::string Response(const LoopbackServer::Script& script, bool keepAlive)
{
    const bool redirect = script.behaviour == LoopbackServer::Behaviour::kRedirect;
    const int status = redirect ? 301 : script.status;
    // HTTP gives 1xx, 204 and 304 responses no body; bytes sent after their head would be taken
    // for the start of the next response.
    const bool hasBody = status >= 200 && status != 204 && status != 304;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    if (redirect) {
        text += "Location: " + script.location + "\r\n";
    }
    if (hasBody) {
        text +=
            "Content-Type: text/plain\r\nContent-Length: " + std::to_string(script.body.size()) +
            "\r\n";
    }
    if (!keepAlive) {
        text += "Connection: close\r\n";
    }
    text += "\r\n";
    if (hasBody) {
        text += script.body;
    }
    return text;
}

// Pauses after every byte, the last one included: the default response of 66 bytes takes at least
// 660 ms with a delay of 10 ms.
bool SendSlowly(Peer& peer, std::string_view data, std::chrono::milliseconds delay)
{
    for (size_t i = 0; i < data.size(); ++i) {
        if (!peer.sendAll(data.substr(i, 1)) || !peer.pause(delay)) {
            return false;
        }
    }
    return true;
}

// -1 (no limit) for a zero duration.
int TimeoutMs(std::chrono::milliseconds duration)
{
    // poll takes 0 as a look without waiting, so a zero duration has to become -1.
    return duration.count() > 0 ? static_cast<int>(duration.count()) : -1;
}

// Waits for the client to go; a server that hangs up resets the connection.
void WaitOrHangUp(Peer& peer, std::chrono::milliseconds hangUpAfter)
{
    peer.waitUntilGone(TimeoutMs(hangUpAfter));
    if (hangUpAfter.count() > 0) {
        peer.resetOnClose();
    }
}

void SendEndlessly(Peer& peer, std::chrono::milliseconds hangUpAfter)
{
    // With no Content-Length the client reads the body until the connection ends.
    if (!peer.sendAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + hangUpAfter;
    const std::string chunk(16 * 1024, 'x');
    while (peer.sendAll(chunk)) {
        if (hangUpAfter.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
            // A reset, not an end of the body: the response never completes.
            peer.resetOnClose();
            return;
        }
    }
}

}  // namespace

std::optional<std::string> LoopbackServer::Request::header(std::string_view name) const
{
    for (const auto& field : headers) {
        if (EqualsIgnoringCase(field.first, name)) {
            return field.second;
        }
    }
    return std::nullopt;
}

LoopbackServer::LoopbackServer() : LoopbackServer(Script()) {}

LoopbackServer::LoopbackServer(Script script) : m_script(std::move(script))
{
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Non-blocking because a client can vanish between poll and accept; a blocking accept would
    // then hang without watching the stop pipe.
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, and getsockname below writes the choice back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The destructor does not run when a constructor throws, so the descriptors opened so far are
    // closed here by hand.
    if (m_listenFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 128) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_stopPipe[0]);
        ::close(m_stopPipe[1]);
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    // Back only once the thread runs: a test that forks right away would
    // otherwise copy an allocator lock the starting thread may hold, and
    // its child would wait on it for ever (seen under AddressSanitizer).
    std::promise<void> started;
    std::future<void> running = started.get_future();
    m_acceptThread = std::thread([this, &started] {
        started.set_value();
        acceptLoop();
    });
    running.wait();
}

LoopbackServer::~LoopbackServer()
{
    const char stop = 's';
    // One byte is enough for all threads. The joins come next, accept thread first because only it
    // adds to m_active, and the descriptors close last because the threads poll them until they
    // end.
    while (::write(m_stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    m_acceptThread.join();
    for (Connection& connection : m_active) {
        connection.thread.join();
    }
    ::close(m_listenFd);
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
}

std::string LoopbackServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void LoopbackServer::setScript(Script script)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

LoopbackServer::Script LoopbackServer::script() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, so that no lock is held while a connection thread waits on its client.
    return m_script;
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t LoopbackServer::requestCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool LoopbackServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait, so requests recorded earlier count too.
    return m_recorded.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void LoopbackServer::record(Request request)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    m_recorded.notify_all();
}

void LoopbackServer::reapFinished()
{
    for (auto it = m_active.begin(); it != m_active.end();) {
        // Joins only threads that have set done, so the accept thread does not wait here for a
        // connection still being served.
        if (it->done.load()) {
            it->thread.join();
            it = m_active.erase(it);
        } else {
            ++it;
        }
    }
}

void LoopbackServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // After an interrupted poll the revents are still the zeros set above, and the
        // non-blocking accept returns at once if nobody is there.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: let the backlog wait a little.
            if (errno == EMFILE || errno == ENFILE) {
                // The listening socket stays readable while the backlog waits, so polling it again
                // at once would spin; this wait watches the stop pipe alone.
                pollfd stop{m_stopPipe[0], POLLIN, 0};
                ::poll(&stop, 1, 10);
            }
            continue;
        }
        const size_t number = ++m_connections;
        // Goes before the limit test so that finished connections free their places first.
        reapFinished();
        if (m_active.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        try {
            // A std::list does not move its elements when others are added or erased, so the
            // thread's reference stays valid until its own entry is erased, after the join.
            Connection& connection = m_active.emplace_back();
            connection.thread = std::thread([this, fd, number, &connection] {
                serve(fd, number);
                ++m_ended;
                connection.done = true;
            });
        } catch (...) {
            // An entry whose thread did not start is removed. If emplace_back itself threw, the
            // last entry is an earlier connection with a joinable thread and stays.
            if (!m_active.empty() && !m_active.back().thread.joinable()) {
                m_active.pop_back();
            }
            ::close(fd);
        }
    }
}

void LoopbackServer::serve(int fd, size_t number)
{
    try {
        Peer peer(fd, m_stopPipe[0]);
        for (bool first = true;; first = false) {
            const std::chrono::milliseconds idle = script().idleTimeout;
            // The idle limit counts only between requests, not before the first. Bytes already
            // read, as from a client that sends ahead, count as a request begun.
            if (!first && idle.count() > 0 && !peer.awaitData(static_cast<int>(idle.count()))) {
                peer.finish();
                return;
            }
            // One copy serves the whole request, so its behaviour and its times come from the same
            // script even if setScript() runs meanwhile.
            const Script current = script();
            if (current.behaviour == Behaviour::kCloseAfterBytes ||
                current.behaviour == Behaviour::kResetAfterBytes) {
                // Asks for no more than is missing, so the rest stays unread in the socket. With
                // closeAfterBytes 0 nothing is read.
                while (peer.pending().size() < current.closeAfterBytes &&
                       peer.readMore(current.closeAfterBytes - peer.pending().size())) {
                }
                if (current.behaviour == Behaviour::kResetAfterBytes) {
                    peer.resetOnClose();
                } else {
                    peer.endOurSide();
                }
                return;
            }

            Request request;
            request.connection = number;
            if (!ReadHead(peer, request)) {
                return;
            }
            // Returns before record(), so such a request does not show in requests() or
            // waitForRequests().
            if (current.behaviour == Behaviour::kNeverReadBody) {
                WaitOrHangUp(peer, current.hangUpAfter);
                return;
            }
            if (!ReadBody(peer, request)) {
                return;
            }
            // Read before record() moves the request away.
            const auto connectionHeader = request.header("Connection");
            const bool keepAlive =
                current.keepAlive &&
                !(connectionHeader && EqualsIgnoringCase(*connectionHeader, "close"));
            // Recorded before the answer goes out, so a test that has the response finds the
            // request in requests().
            record(std::move(request));

            switch (current.behaviour) {
                case Behaviour::kNeverAnswer:
                    WaitOrHangUp(peer, current.hangUpAfter);
                    return;
                case Behaviour::kEndlessResponse:
                    SendEndlessly(peer, current.hangUpAfter);
                    return;
                case Behaviour::kSlowRespond:
                    if (!SendSlowly(peer, Response(current, keepAlive), current.byteDelay)) {
                        return;
                    }
                    break;
                // kRespond and kRedirect end up here; Response() tells them apart.
                default:
                    if (!peer.sendAll(Response(current, keepAlive))) {
                        return;
                    }
                    break;
            }
            if (!keepAlive) {
                peer.finish();
                return;
            }
        }
    } catch (...) {
        // Out of memory in a test peer: the connection just ends.
    }
}
