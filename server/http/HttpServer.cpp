/*
 * Runs an HTTP server on libmicrohttpd: a relay hands connections to the library's network
 * threads, which parse requests and call back into Impl. A request's Exchange passes from OnUri
 * through Screen, the body calls and Dispatch; the connection is then suspended while a worker
 * runs the handler, and HttpResponderState::Answer resumes it so that a network thread can queue
 * the answer. Completed gives back what the request held. A reaper thread shuts down late or slow
 * connections, and Stop shuts the ResumeGate in two steps before the daemon ends.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ConnectionRelay.h"
#include "DescriptorBudget.h"
#include "HttpFraming.h"
#include "ListenSocket.h"
#include "WorkerPool.h"

namespace http {

using Clock = std::chrono::steady_clock;

// Keeps suspensions and resumptions of connections inside the daemon's life:
// the daemon refuses to stop while a connection is suspended, and a
// connection it freed must never be resumed. A handler may answer at any
// time, even after the server stopped.
class ResumeGate {
public:
    // Runs suspend (a call that suspends a connection) unless stopping has
    // begun; false then.
    bool Suspend(const std::function<void()>& suspend)
    {
        // suspend runs under the lock, so once StopSuspends has returned, no suspension is half
        // done and none can follow.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_suspendsAllowed) {
            return false;
        }
        suspend();
        return true;
    }
    void StopSuspends()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_suspendsAllowed = false;
    }
    // True while a connection may still be resumed; Leave must follow.
    bool Enter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_resumesAllowed) {
            return false;
        }
        // Counted rather than held under the lock, so that several connections can be resumed at
        // once; StopResumes waits for the count to fall to zero.
        ++m_inFlight;
        return true;
    }
    void Leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inFlight;
        m_idle.notify_all();
    }
    // From now on no connection is resumed; waits for resumptions under way.
    void StopResumes()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_resumesAllowed = false;
        // The flag is cleared first, so the count can only fall from here. Once it is zero, no
        // thread is inside MHD_resume_connection and the daemon may be stopped.
        m_idle.wait(lock, [this] { return m_inFlight == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    // Two flags, since suspensions end first: connections already suspended must still be resumed
    // while the server drains.
    bool m_suspendsAllowed = true;
    bool m_resumesAllowed = true;
    int m_inFlight = 0;
};

// One answer awaited from a handler: the connection waits suspended until
// Answer resumes it.
class HttpResponderState {
public:
    HttpResponderState(MHD_Connection* connection, std::shared_ptr<ResumeGate> gate)
        : m_connection(connection), m_gate(std::move(gate))
    {
    }

    // False when the request was answered already.
    bool Answer(HttpResponse response)
    {
        {
            // The answer is stored before the resume below, because the resumed connection comes
            // back on a network thread and fetches it through TakeAnswer. The lock is released
            // first, so that thread does not have to wait for it.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_answered) {
                return false;
            }
            m_answered = true;
            m_response = std::move(response);
        }
        // Past the daemon's stop the connection is gone, and so is the answer.
        if (m_gate->Enter()) {
            MHD_resume_connection(m_connection);
            m_gate->Leave();
        }
        // Also true when the gate was shut and the answer goes nowhere: it says only that this
        // call was the first.
        return true;
    }

    bool TakeAnswer(HttpResponse& response)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // False before an answer is in and after it was taken: the answer is moved out, so it
        // cannot be handed over twice.
        if (!m_answered || m_taken) {
            return false;
        }
        m_taken = true;
        response = std::move(m_response);
        return true;
    }

private:
    // Not owned, and used only between the gate's Enter and Leave.
    MHD_Connection* const m_connection;
    // Shared, since a responder kept by a handler may outlive the server and must still find the
    // gate.
    const std::shared_ptr<ResumeGate> m_gate;
    std::mutex m_mutex;
    bool m_answered = false;
    bool m_taken = false;
    HttpResponse m_response;
};

HttpResponder::HttpResponder(std::shared_ptr<HttpResponderState> state) : m_state(std::move(state))
{
}

HttpResponder::~HttpResponder()
{
    // After a Send this does nothing, as Answer accepts only the first answer. Otherwise the last
    // holder to let go of the responder resumes the connection with this 500.
    m_state->Answer(HttpResponse::Text(500, "the request was not answered"));
}

void HttpResponder::Send(HttpResponse response)
{
    m_state->Answer(std::move(response));
}

namespace {

// One request on a connection, from its request line to its completion.
struct Exchange {
    std::string uri;  // raw, as received
    HttpRequest request;
    // Set on the first access call, which brings the headers alone; later calls carry pieces of
    // the body, then a size of zero.
    bool screened = false;
    // Set once the body is complete, so that a call after the resume looks for the answer instead
    // of starting the handler again.
    bool dispatched = false;
    bool discardBody = false;  // read and dropped, then 413
    // Completed subtracts this same amount, so it is set only together with the addition to
    // m_bufferedBodyBytes.
    size_t reserved = 0;       // bytes of the body budget
    // Null until the connection has been suspended for a handler; a request refused before that
    // has none.
    std::shared_ptr<HttpResponderState> responder;
};

// What the reaper knows of one open connection. The network threads and the reaper both change it,
// under m_trackMutex.
struct Tracked {
    // The parser's end of the relay's socket pair, not the client's socket. It is -1 when the
    // library names none, and the connection is then neither marked busy nor shut down.
    int fd = -1;
    Clock::time_point start;
    bool counting = true;  // the request's head or body is awaited
    // Set after the reaper's shutdown, so that a connection is counted once while the library has
    // yet to notice it.
    bool closed = false;
    // While the body holds its share of the memory for bodies: what came,
    // and what had come when the current window of the rate began.
    bool holdsBudget = false;
    // Running totals since HoldBody: with 5000 bytes now and 3000 when the window began, 2000 came
    // within the window.
    unsigned long long bodyBytes = 0;
    unsigned long long windowBytes = 0;
    Clock::time_point windowStart;
};

// With a body limit of 1 MB, a declared 3 MB is read, dropped and then refused, while 5 MB is
// refused at once. Reading it first lets a client that writes everything before it reads see the
// 413.
constexpr unsigned long long kDrainFactor = 4;
// Each connection is the client's socket and the relay's socket pair.
constexpr unsigned kDescriptorsPerConnection = 3;
// For the rest of the process: the store, its files, logs, the parser's own.
constexpr unsigned kDescriptorReserve = 256;
// The relay decides who gives way at the connection limit; the parser's
// own limit must never be reached. The library splits its limit evenly
// over its threads and counts a connection the relay closed until its
// thread notices, so each thread's share holds every connection twice.
// (A connection the library refuses at its limit leaves one of its mutexes
// locked in this version: the next resumption hangs for good.)
constexpr unsigned kParserConnectionHeadroom = 2;

// Headers or query arguments as the network thread hands them over.
struct FieldCollector {
    // Off for query arguments, to which the rules for header fields do not apply.
    bool checkFields = true;
    HttpFields fields;
    std::string malformed;  // the first field problem

    static MHD_Result Add(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                          const char* value, size_t valueSize)
    {
        auto* self = static_cast<FieldCollector*>(cls);
        try {
            // Built from the sizes the library passes, not up to the first NUL, so that
            // HeaderFieldProblem can see a NUL inside a name or value.
            const std::string_view name(key != nullptr ? key : "", key != nullptr ? keySize : 0);
            const std::string_view text(value != nullptr ? value : "",
                                        value != nullptr ? valueSize : 0);
            if (self->checkFields && self->malformed.empty()) {
                self->malformed = HeaderFieldProblem(name, text);
            }
            self->fields.emplace_back(std::string(name), std::string(text));
        } catch (...) {
            // An exception must not unwind through the C library that calls this; MHD_NO ends the
            // iteration.
            return MHD_NO;
        }
        return MHD_YES;
    }
};

std::string AddressText(const sockaddr* address, bool withPort)
{
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    bool v6 = false;
    if (address != nullptr && address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
        v6 = true;
    }
    if (!withPort) {
        return text;
    }
    return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

// From the answer's file when it has one: the library reads it as the
// client takes it, through a descriptor of its own that it closes.
MHD_Response* CreateResponse(const HttpResponse& answer)
{
    if (answer.file == nullptr) {
        // The library copies the body, since the caller's answer is gone before the response has
        // been sent.
        return MHD_create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    // HttpFileBody closes its own descriptor as well; handing over that one would have it closed
    // twice.
    const int fd = ::fcntl(answer.file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    // Only a created response takes over the descriptor, so on failure it is closed here.
    MHD_Response* response = MHD_create_response_from_fd64(answer.file->size(), fd);
    if (response == nullptr) {
        ::close(fd);
    }
    return response;
}

// Called on the network thread from within the access callback, where the library accepts a
// response. MHD_NO, also returned when no response could be made, makes the library close the
// connection.
MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer)
{
    MHD_Response* response = CreateResponse(answer);
    if (response == nullptr) {
        return MHD_NO;
    }
    for (const auto& [name, value] : answer.headers) {
        // A line break in a header would split the response.
        if (name.find_first_of("\r\n:") == std::string::npos &&
            value.find_first_of("\r\n") == std::string::npos) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
    }
    if (answer.close) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Drops this function's reference only; the library keeps a queued response until it has been
    // sent.
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

class HttpServer::Impl {
public:
    Impl(HttpLimits limits, HttpHandler handler, HttpHeadScreen screen)
        : m_limits(limits),
          m_handler(std::move(handler)),
          m_screen(std::move(screen)),
          m_workers(limits.workers, limits.maxQueuedRequests)
    {
    }

    ~Impl()
    {
        // The daemon, the relay and the reaper call back into this object, so they must end before
        // its members go.
        Stop();
        // The private key leaves no copy behind in freed memory.
        ::explicit_bzero(m_tlsKey.data(), m_tlsKey.size());
    }

    bool Listen(const std::string& host, int port, std::string& error);
    void Stop();
    HttpLayerStats Stats() const;

    HttpLimits m_limits;
    HttpHandler m_handler;
    HttpHeadScreen m_screen;
    // Both observers are read without a lock, from the relay's callbacks and the network threads,
    // so they are set before Listen.
    HttpRefusalObserver m_observer;
    HttpNoticeObserver m_notice;
    // PEM; both empty: plain HTTP. Kept while the daemon runs, which reads them.
    std::string m_tlsCertificate;
    std::string m_tlsKey;
    int m_port = -1;

private:
    static void* OnUri(void* cls, const char* uri, MHD_Connection* connection);
    static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char* version, const char* uploadData,
                               size_t* uploadSize, void** context);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode code);
    static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                             MHD_ConnectionNotificationCode code);

    MHD_Result Access(MHD_Connection* connection, Exchange& exchange, const char* url,
                      const char* method, const char* version, const char* uploadData,
                      size_t* uploadSize);
    MHD_Result Screen(MHD_Connection* connection, Exchange& exchange, const char* url,
                      const char* method, const char* version);
    MHD_Result Dispatch(MHD_Connection* connection, Exchange& exchange);
    MHD_Result Refuse(MHD_Connection* connection, int status, const std::string& reason);
    void Completed(MHD_Connection* connection, Exchange* exchange);
    void SetCounting(MHD_Connection* connection, bool counting);
    void HoldBody(MHD_Connection* connection);
    void BodyArrived(MHD_Connection* connection, size_t bytes);
    bool Busy(int fd) const;
    void Notice(const std::string& text) const;
    bool StartDaemon(int family, unsigned connections, std::string& error);
    bool StartRelay(int fd, unsigned connections, std::string& error);
    void Reap();
    void ReapSlowBody(Tracked& tracked, Clock::time_point now);

    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    std::unique_ptr<DescriptorReservation> m_descriptors;
    std::unique_ptr<ConnectionRelay> m_relay;
    // Declared after m_handler and so destroyed before it, since the jobs call the handler.
    WorkerPool m_workers;

    std::mutex m_bodiesMutex;
    // The sum of the declared lengths of the bodies let in, not of the bytes that have arrived;
    // guarded by m_bodiesMutex.
    size_t m_bufferedBodyBytes = 0;

    // Guards the map, the sets and the plain counters below. Dispatch takes it inside the gate's
    // lock, so no thread may call into the gate while holding it.
    mutable std::mutex m_trackMutex;
    std::map<MHD_Connection*, Tracked> m_tracked;
    std::set<int> m_busy;  // the parser's ends of connections with a request under way
    // Holds a request from its suspension until the library reports it complete, so an answered
    // one stays until its answer has gone out.
    std::set<std::shared_ptr<HttpResponderState>> m_awaiting;
    const std::shared_ptr<ResumeGate> m_gate = std::make_shared<ResumeGate>();
    uint64_t m_accepted = 0;
    uint64_t m_deadlineClosed = 0;
    uint64_t m_slowBodyClosed = 0;
    // Atomic, because Refuse and the relay's callback count without taking m_trackMutex.
    std::atomic<uint64_t> m_refused{0};

    std::mutex m_reaperMutex;
    std::condition_variable m_reaperWake;
    bool m_reaperStop = false;
    std::thread m_reaper;
    bool m_stopped = false;
};

// Starts the parts in the order they depend on each other: socket, daemon, relay, reaper. Each
// failure undoes the earlier steps and leaves m_daemon null, so a Stop after it does nothing.
bool HttpServer::Impl::Listen(const std::string& host, int port, std::string& error)
{
    ListenSocket socket;
    if (!BindListenSocket(host, port, m_limits.listenBacklog, socket, error)) {
        return false;
    }
    m_port = socket.port;
    m_descriptors = std::make_unique<DescriptorReservation>(
        m_limits.maxConnections, kDescriptorsPerConnection, kDescriptorReserve);
    // This figure, not m_limits.maxConnections, is the limit from here on: the daemon and the
    // relay are both given it.
    const unsigned connections = m_descriptors->connections();
    if (connections == 0) {
        error = m_descriptors->warning();
        ::close(socket.fd);
        return false;
    }
    if (!m_descriptors->warning().empty()) {
        Notice(m_descriptors->warning());
    }
    if (!StartDaemon(socket.family, connections, error)) {
        error += " on " + host + ":" + std::to_string(port);
        ::close(socket.fd);
        return false;
    }
    // The relay hands connections to the daemon as soon as it runs, so the daemon had to come
    // first.
    if (!StartRelay(socket.fd, connections, error)) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        ::close(socket.fd);
        return false;
    }
    m_listenFd = socket.fd;
    // Started last, so that no failure path above has a thread to join.
    m_reaper = std::thread([this] { Reap(); });
    return true;
}

bool HttpServer::Impl::StartDaemon(int family, unsigned connections, std::string& error)
{
    // Without a listening socket the daemon accepts nothing itself and gets its connections
    // through MHD_add_connection. The suspend and resume flag is what Dispatch and
    // HttpResponderState rely on.
    unsigned flags =
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
    if (family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    const bool tls = !m_tlsCertificate.empty();
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    const unsigned threads = m_limits.networkThreads == 0 ? 1 : m_limits.networkThreads;
    // With 100 connections and 4 threads the connection limit is 100 * 2 * 4 = 800, which the
    // library splits into 200 a thread: twice all 100 connections, even if they land on one
    // thread.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_CONNECTION_LIMIT,
         static_cast<intptr_t>(connections) * kParserConnectionHeadroom * threads, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
         static_cast<intptr_t>(m_limits.maxConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(m_limits.idleTimeoutSeconds),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(m_limits.maxHeaderBytes),
         nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), this},
    };
    if (tls) {
        // These are pointers into the member strings, so neither string may change before the
        // daemon has stopped.
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(m_tlsCertificate.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(m_tlsKey.c_str())});
    }
    // Ends the array; the MHD_OPTION_END in the call below ends the argument list itself, and both
    // are needed.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnAccess, this, MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
    if (m_daemon == nullptr) {
        error = "cannot start the HTTP listener";
        return false;
    }
    return true;
}

bool HttpServer::Impl::StartRelay(int fd, unsigned connections, std::string& error)
{
    ConnectionRelay::Limits limits;
    limits.maxHeadBytes = m_limits.maxHeaderBytes;
    limits.maxConnections = connections;
    // Under TLS the relay carries encrypted bytes and cannot read heads, so it scans them only for
    // plain HTTP.
    limits.scanHeads = m_tlsCertificate.empty();
    // As many relays as parser threads: a request's bytes cost each about
    // as much, and more relays measured no faster.
    const unsigned parsers = m_limits.networkThreads == 0 ? 1 : m_limits.networkThreads;
    limits.threads = m_limits.relayThreads != 0 ? m_limits.relayThreads : parsers;
    ConnectionRelay::Callbacks callbacks;
    // The daemon pointer is copied into the callback, so the relay does not read m_daemon, which
    // Stop sets to null while the relay still exists.
    callbacks.handover = [daemon = m_daemon](int inner, const sockaddr* address,
                                             socklen_t addressLength) {
        return MHD_add_connection(daemon, inner, address, addressLength) == MHD_YES;
    };
    // Refusals made by the relay itself are counted and reported like those of Refuse, so Stats
    // and the observer cover both.
    callbacks.refused = [this](int status, const std::string& reason) {
        m_refused.fetch_add(1);
        if (m_observer) {
            m_observer(status, reason);
        }
    };
    // inner is the number the library later reports as the connection's socket, which is what
    // m_busy holds.
    callbacks.busy = [this](int inner) { return Busy(inner); };
    callbacks.notice = [this](const std::string& text) { Notice(text); };
    m_relay = std::make_unique<ConnectionRelay>(fd, limits, std::move(callbacks));
    return m_relay->Start(error);
}

// Shuts down in stages: no new connections, no new suspensions, the grace period for handlers, a
// 503 for the rest, then the gate, the reaper, the daemon and the relay. It can block for
// stopGraceSeconds and about two seconds more, besides the joins.
void HttpServer::Impl::Stop()
{
    // There is nothing to stop if Listen never succeeded. A second call, such as the destructor's
    // after an explicit Stop, returns here too.
    if (m_stopped || m_daemon == nullptr) {
        return;
    }
    m_stopped = true;
    m_relay->StopAccepting();
    // A request that arrives from now on is refused at once, so that no
    // connection is left suspended when the daemon stops.
    m_gate->StopSuspends();
    const auto grace = Clock::now() + std::chrono::seconds(m_limits.stopGraceSeconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_trackMutex);
            // Completed empties this set, so the loop waits for answers to be sent, not merely
            // given.
            if (m_awaiting.empty()) {
                break;
            }
        }
        if (Clock::now() > grace) {
            // Copied so that Answer runs without m_trackMutex: it takes the gate's lock, and
            // Dispatch takes the two in the opposite order, which could deadlock.
            std::set<std::shared_ptr<HttpResponderState>> late;
            {
                std::lock_guard<std::mutex> lock(m_trackMutex);
                late = m_awaiting;
            }
            // Requests already answered but still being sent are in the set as well; for them
            // Answer returns false and changes nothing.
            for (const auto& state : late) {
                HttpResponse answer = HttpResponse::Text(503, "the server is stopping");
                answer.close = true;
                state->Answer(std::move(answer));
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The answers just given reach their connections before they close.
    const auto flush = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < flush) {
        {
            std::lock_guard<std::mutex> lock(m_trackMutex);
            if (m_awaiting.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever still waits is answered now, while its connection can still
    // be resumed; a handler's later answer finds the gate shut.
    {
        std::set<std::shared_ptr<HttpResponderState>> late;
        {
            std::lock_guard<std::mutex> lock(m_trackMutex);
            late = m_awaiting;
        }
        for (const auto& state : late) {
            HttpResponse answer = HttpResponse::Text(503, "the server is stopping");
            answer.close = true;
            state->Answer(std::move(answer));
        }
    }
    // Must come before MHD_stop_daemon: after it, no handler's thread can resume a connection that
    // the daemon is freeing.
    m_gate->StopResumes();
    {
        // The reaper holds this mutex except while it waits, so the wake-up below cannot slip in
        // between its test of the flag and its wait.
        std::lock_guard<std::mutex> lock(m_reaperMutex);
        m_reaperStop = true;
    }
    m_reaperWake.notify_all();
    if (m_reaper.joinable()) {
        m_reaper.join();
    }
    // The library still calls OnCompleted and OnConnection for the connections it closes here, so
    // m_trackMutex must not be held.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    // The last answers reach their clients before the relay ends.
    const auto drained = Clock::now() + std::chrono::seconds(1);
    // The daemon has written the answers into its ends of the socket pairs; the relay gets up to a
    // second to pass them on to the clients.
    while (m_relay->open() > 0 && Clock::now() < drained) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_relay->Stop();
    ::close(m_listenFd);
    m_listenFd = -1;
}

HttpLayerStats HttpServer::Impl::Stats() const
{
    HttpLayerStats stats;
    // One lock gives the map's size and its counters as of the same moment; m_refused is counted
    // outside it and may move meanwhile.
    std::lock_guard<std::mutex> lock(m_trackMutex);
    stats.connectionsAccepted = m_accepted;
    stats.connectionsOpen = m_tracked.size();
    stats.deadlineClosed = m_deadlineClosed;
    stats.refused = m_refused.load();
    stats.idleEvicted = m_relay != nullptr ? m_relay->evicted() : 0;
    stats.slowBodyClosed = m_slowBodyClosed;
    return stats;
}

// Called by the library as soon as it has the request line. The returned Exchange becomes the
// request's context, given to OnAccess and at the end to OnCompleted, which has it deleted. Null
// makes OnAccess close the connection.
void* HttpServer::Impl::OnUri(void* cls, const char* uri, MHD_Connection* connection)
{
    auto* self = static_cast<Impl*>(cls);
    try {
        auto* exchange = new Exchange;
        // Kept raw because the url that OnAccess receives is already percent-decoded and without
        // its query, while PathProblem needs to see the escapes.
        exchange->uri = uri != nullptr ? uri : "";
        // From its request line on, the connection does not give way to a
        // new one.
        std::lock_guard<std::mutex> lock(self->m_trackMutex);
        const auto found = self->m_tracked.find(connection);
        if (found != self->m_tracked.end() && found->second.fd >= 0) {
            self->m_busy.insert(found->second.fd);
        }
        return exchange;
    } catch (...) {
        return nullptr;
    }
}

MHD_Result HttpServer::Impl::OnAccess(void* cls, MHD_Connection* connection, const char* url,
                                      const char* method, const char* version,
                                      const char* uploadData, size_t* uploadSize, void** context)
{
    auto* self = static_cast<Impl*>(cls);
    if (*context == nullptr) {
        return MHD_NO;  // no memory for the request: close the connection
    }
    // Exceptions stop here, as they must not unwind through the C library; MHD_NO closes the
    // connection.
    try {
        return self->Access(connection, *static_cast<Exchange*>(*context), url, method, version,
                            uploadData, uploadSize);
    } catch (...) {
        return MHD_NO;
    }
}

// Called several times for one request. The first call brings the headers and goes to Screen,
// calls with a size above zero bring pieces of the body, the next call with size zero dispatches,
// and one after the resume queues the answer. Without a body, the second call already dispatches.
MHD_Result HttpServer::Impl::Access(MHD_Connection* connection, Exchange& exchange, const char* url,
                                    const char* method, const char* version, const char* uploadData,
                                    size_t* uploadSize)
{
    if (!exchange.screened) {
        exchange.screened = true;
        return Screen(connection, exchange, url, method, version);
    }
    if (*uploadSize > 0) {
        // Only a body that holds a share of the budget has its rate watched; one that is read just
        // to be dropped holds none.
        if (exchange.reserved > 0) {
            BodyArrived(connection, *uploadSize);
        }
        // The size test keeps the stored body within maxBodySize: with a limit of 100 and 90 bytes
        // held, a piece of 20 is not appended.
        if (!exchange.discardBody &&
            exchange.request.body.size() + *uploadSize <= m_limits.maxBodySize) {
            exchange.request.body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    // The oversized body has been read to its end by now, so the client has finished sending when
    // the 413 goes out.
    if (exchange.discardBody) {
        return Refuse(connection, 413,
                      "the body is larger than " + std::to_string(m_limits.maxBodySize) + " bytes");
    }
    if (!exchange.dispatched) {
        return Dispatch(connection, exchange);
    }
    HttpResponse answer;
    // TakeAnswer moves the answer out, so it is queued once; without an answer there is nothing to
    // queue yet.
    if (exchange.responder != nullptr && exchange.responder->TakeAnswer(answer)) {
        return Queue(connection, answer);
    }
    return MHD_YES;
}

// Fills the request head and decides on it before the body is read. The order matters: the framing
// check yields the content length that the size limit, the handler's screen and the memory budget
// then use. Returning MHD_YES without a queued response makes the library go on to the body.
MHD_Result HttpServer::Impl::Screen(MHD_Connection* connection, Exchange& exchange, const char* url,
                                    const char* method, const char* version)
{
    HttpRequestHead& head = exchange.request;
    head.method = method != nullptr ? method : "";
    head.path = url != nullptr ? url : "";
    head.version = version != nullptr ? version : "";
    // For "/update?a=1" the mark is at 7: the query becomes "a=1" and PathProblem gets "/update".
    // Without a mark, npos makes the later substr take the whole text.
    const size_t question = exchange.uri.find('?');
    if (question != std::string::npos) {
        head.query = exchange.uri.substr(question + 1);
    }
    // This is the address the relay passed to MHD_add_connection; the connection's own socket is
    // one end of a local pair and could not tell the client's.
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* address = info != nullptr ? info->client_addr : nullptr;
    head.peerAddress = AddressText(address, false);
    head.peer = AddressText(address, true);

    FieldCollector fields;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &FieldCollector::Add, &fields);
    head.headers = std::move(fields.fields);
    FieldCollector args;
    args.checkFields = false;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &FieldCollector::Add, &args);
    head.args = std::move(args.fields);

    FramingVerdict verdict = CheckFraming(head, fields.malformed, m_limits.maxHeaders);
    if (verdict.status != 0) {
        return Refuse(connection, verdict.status, verdict.reason);
    }
    const std::string pathProblem = PathProblem(std::string_view(exchange.uri).substr(0, question));
    if (!pathProblem.empty()) {
        return Refuse(connection, 400, pathProblem);
    }
    head.contentLength = verdict.contentLength;
    if (head.contentLength > m_limits.maxBodySize) {
        if (head.contentLength > kDrainFactor * m_limits.maxBodySize) {
            return Refuse(
                connection, 413,
                "the body is larger than " + std::to_string(m_limits.maxBodySize) + " bytes");
        }
        // Returns before the handler's screen and the budget: this body is not stored, and its
        // request ends in a 413 anyway.
        exchange.discardBody = true;
        return MHD_YES;
    }
    if (m_screen) {
        HttpResponse refusal;
        if (m_screen(head, refusal)) {
            // The body, if there is one, stays unread, so the connection cannot carry another
            // request.
            refusal.close = true;
            m_refused.fetch_add(1);
            if (m_observer) {
                m_observer(refusal.status, refusal.body);
            }
            return Queue(connection, refusal);
        }
    }
    if (head.contentLength > 0) {
        std::lock_guard<std::mutex> lock(m_bodiesMutex);
        // The whole declared length is claimed up front: with a budget of 100 and 80 in use, a
        // body of 20 passes and one of 21 gets a 503. Test and addition share one lock, so two
        // requests cannot both take the last room.
        if (m_bufferedBodyBytes + head.contentLength > m_limits.maxBufferedBodyBytes) {
            return Refuse(connection, 503, "too many bodies are being received; try again");
        }
        m_bufferedBodyBytes += head.contentLength;
        exchange.reserved = head.contentLength;
    }
    // Called after m_bodiesMutex is released, so that it is not held together with m_trackMutex.
    if (exchange.reserved > 0) {
        HoldBody(connection);
    }
    // The length is at most maxBodySize here. If memory is lacking, OnAccess catches the exception
    // and Completed returns the share.
    exchange.request.body.reserve(head.contentLength);
    return MHD_YES;
}

// Hands a complete request to a worker. The connection is suspended before the job is posted:
// otherwise a fast handler could resume it before it was suspended, and it would then wait with no
// one left to wake it.
MHD_Result HttpServer::Impl::Dispatch(MHD_Connection* connection, Exchange& exchange)
{
    exchange.dispatched = true;
    // The request deadline covers the time the client takes to send, not the time the handler
    // takes to answer.
    SetCounting(connection, false);
    auto state = std::make_shared<HttpResponderState>(connection, m_gate);
    // The state enters m_awaiting in the same step as the suspension, under the gate's lock, so
    // once StopSuspends has returned, Stop finds every suspended request there.
    const bool suspended = m_gate->Suspend([&] {
        {
            std::lock_guard<std::mutex> lock(m_trackMutex);
            m_awaiting.insert(state);
        }
        MHD_suspend_connection(connection);
    });
    // The connection still runs, so the refusal can be queued right here, within the access
    // callback.
    if (!suspended) {
        return Refuse(connection, 503, "the server is stopping");
    }
    exchange.responder = state;
    // The job owns the request from here on; the Exchange stays with the network thread, and the
    // job does not touch it.
    auto request = std::make_shared<HttpRequest>(std::move(exchange.request));
    const bool posted = m_workers.TryPost([this, request, state] {
        // Made inside the job, so that a job the pool turns down never creates one, whose
        // destructor would answer 500 ahead of the 503 below.
        auto responder = std::make_shared<HttpResponder>(state);
        try {
            m_handler(std::move(*request), responder);
        } catch (const std::bad_alloc&) {
            // The handler got a copy of the pointer, so the responder is still here after a throw.
            // If the handler had already sent an answer, this one is dropped.
            responder->Send(HttpResponse::Text(503, "out of memory"));
        } catch (...) {
            responder->Send(HttpResponse::Text(500, "internal error"));
        }
    });
    // The connection is already suspended, so the refusal cannot go through Refuse, which queues
    // at once. Answer stores it and resumes the connection, and the next Access call queues it;
    // the counting is therefore done here.
    if (!posted) {
        m_refused.fetch_add(1);
        if (m_observer) {
            m_observer(503, "busy");
        }
        HttpResponse busy = HttpResponse::Text(503, "the server is busy; try again");
        busy.headers.emplace_back("Retry-After", "1");
        busy.close = true;
        state->Answer(std::move(busy));
    }
    return MHD_YES;
}

// Closes the connection after the answer, since the body may be unread and the bytes that follow
// could not be told from a new request. A 503 also asks the client to try again after a second.
MHD_Result HttpServer::Impl::Refuse(MHD_Connection* connection, int status,
                                    const std::string& reason)
{
    m_refused.fetch_add(1);
    if (m_observer) {
        m_observer(status, reason);
    }
    HttpResponse answer = HttpResponse::Text(status, reason);
    if (status == 503) {
        answer.headers.emplace_back("Retry-After", "1");
    }
    answer.close = true;
    return Queue(connection, answer);
}

void HttpServer::Impl::OnCompleted(void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode)
{
    auto* self = static_cast<Impl*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    *context = nullptr;
    self->Completed(connection, exchange);
}

// Runs when a request ends, whether its answer was sent or the connection broke. It returns the
// share of the body budget, takes the request out of m_awaiting, which Stop waits on, and frees
// the Exchange that OnUri made.
void HttpServer::Impl::Completed(MHD_Connection* connection, Exchange* exchange)
{
    if (exchange != nullptr) {
        if (exchange->reserved > 0) {
            std::lock_guard<std::mutex> lock(m_bodiesMutex);
            m_bufferedBodyBytes -= exchange->reserved;
        }
        if (exchange->responder != nullptr) {
            std::lock_guard<std::mutex> lock(m_trackMutex);
            m_awaiting.erase(exchange->responder);
        }
        delete exchange;
    }
    // The next request on the connection starts its own deadline.
    std::lock_guard<std::mutex> lock(m_trackMutex);
    const auto found = m_tracked.find(connection);
    if (found != m_tracked.end()) {
        // On a kept-alive connection the clock starts now, so idle time counts towards the
        // deadline of the next request.
        found->second.start = Clock::now();
        found->second.counting = true;
        found->second.holdsBudget = false;
        // From here until its next request line the connection no longer counts as busy for the
        // relay.
        m_busy.erase(found->second.fd);
    }
}

// Keeps m_tracked in step with the library's connections. The closing branch removes the entry
// under the lock before the library closes the socket, so the reaper cannot shut down a descriptor
// number that has since been given to something else.
void HttpServer::Impl::OnConnection(void* cls, MHD_Connection* connection, void**,
                                    MHD_ConnectionNotificationCode code)
{
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(self->m_trackMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Tracked tracked;
        tracked.fd = info != nullptr ? info->connect_fd : -1;
        tracked.start = Clock::now();
        if (tracked.fd >= 0) {
            const int on = 1;
            // Replies go out in one piece; do not wait for the client's ack.
            ::setsockopt(tracked.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // Without memory for an entry the connection goes on untracked; the lookups elsewhere
        // allow for a missing one.
        try {
            self->m_tracked[connection] = tracked;
        } catch (...) {
        }
        ++self->m_accepted;
    } else {
        const auto found = self->m_tracked.find(connection);
        if (found != self->m_tracked.end()) {
            self->m_busy.erase(found->second.fd);
            self->m_tracked.erase(found);
        }
    }
}

void HttpServer::Impl::SetCounting(MHD_Connection* connection, bool counting)
{
    std::lock_guard<std::mutex> lock(m_trackMutex);
    const auto found = m_tracked.find(connection);
    if (found != m_tracked.end()) {
        found->second.counting = counting;
    }
}

void HttpServer::Impl::HoldBody(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(m_trackMutex);
    const auto found = m_tracked.find(connection);
    if (found != m_tracked.end()) {
        // The counters restart with each body, as a kept-alive connection may bring several. The
        // window begins one length ahead and is judged at its end: with 10 seconds, the first
        // check comes 20 seconds from now and counts the bytes of both windows.
        Tracked& tracked = found->second;
        tracked.holdsBudget = true;
        tracked.bodyBytes = 0;
        tracked.windowBytes = 0;
        // The first window is the grace: the rate is judged from the next.
        tracked.windowStart = Clock::now() + std::chrono::seconds(m_limits.bodyRateWindowSeconds);
    }
}

void HttpServer::Impl::BodyArrived(MHD_Connection* connection, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_trackMutex);
    const auto found = m_tracked.find(connection);
    if (found != m_tracked.end()) {
        found->second.bodyBytes += bytes;
    }
}

// True from a request line until Completed, so an idle kept-alive connection gives false.
bool HttpServer::Impl::Busy(int fd) const
{
    std::lock_guard<std::mutex> lock(m_trackMutex);
    return m_busy.count(fd) > 0;
}

void HttpServer::Impl::Notice(const std::string& text) const
{
    if (m_notice) {
        m_notice(text);
    }
}

// A body that holds its share of the memory for bodies must keep coming:
// under the minimum rate over a window, its connection is closed (and the
// share released as for any client that went away).
void HttpServer::Impl::ReapSlowBody(Tracked& tracked, Clock::time_point now)
{
    const auto window = std::chrono::seconds(m_limits.bodyRateWindowSeconds);
    // A minimum rate of zero turns the check off, and a window still running is left alone.
    if (!tracked.holdsBudget || tracked.closed || tracked.fd < 0 ||
        m_limits.minBodyBytesPerSecond == 0 || now < tracked.windowStart + window) {
        return;
    }
    // At 1000 bytes a second and a window of 10 seconds, least is 10000, and exactly that many
    // bytes pass. The cast widens the product before it is formed.
    const unsigned long long least =
        static_cast<unsigned long long>(m_limits.minBodyBytesPerSecond) *
        m_limits.bodyRateWindowSeconds;
    if (tracked.bodyBytes - tracked.windowBytes < least) {
        ::shutdown(tracked.fd, SHUT_RDWR);
        tracked.closed = true;
        ++m_slowBodyClosed;
        return;
    }
    // The next window starts at this pass, not at the old window's end, so the reaper's steps
    // never make it shorter than set.
    tracked.windowStart = now;
    tracked.windowBytes = tracked.bodyBytes;
}

// Closes the connections whose request took longer than the deadline. The
// connection's socket is shut down, not closed: the network thread notices
// and closes it as for any client that went away. Under the lock, so that a
// connection the network thread has closed is never touched.
void HttpServer::Impl::Reap()
{
    const auto deadline = std::chrono::seconds(m_limits.requestDeadlineSeconds);
    std::unique_lock<std::mutex> wait(m_reaperMutex);
    while (!m_reaperStop) {
        // Releases the mutex only while waiting. A connection is therefore shut down up to about
        // 200 ms after its deadline, and Stop can cut the wait short.
        m_reaperWake.wait_for(wait, std::chrono::milliseconds(200));
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_trackMutex);
        for (auto& [connection, tracked] : m_tracked) {
            if (tracked.counting && !tracked.closed && tracked.fd >= 0 &&
                now - tracked.start > deadline) {
                ::shutdown(tracked.fd, SHUT_RDWR);
                tracked.closed = true;
                ++m_deadlineClosed;
            }
            // Called also for a connection just shut down above; its closed flag makes this return
            // at once, so it is not counted in both figures.
            ReapSlowBody(tracked, now);
        }
    }
}

// Binds no socket and starts no daemon; that waits for Listen, which leaves room to set the
// observers and TLS in between.
HttpServer::HttpServer(HttpLimits limits, HttpHandler handler, HttpHeadScreen screen)
    : m_impl(std::make_unique<Impl>(limits, std::move(handler), std::move(screen)))
{
}

// Defined here, where Impl is complete, as unique_ptr needs that to destroy it; Impl's destructor
// then calls Stop.
HttpServer::~HttpServer() = default;

void HttpServer::SetRefusalObserver(HttpRefusalObserver observer)
{
    m_impl->m_observer = std::move(observer);
}

void HttpServer::SetNoticeObserver(HttpNoticeObserver observer)
{
    m_impl->m_notice = std::move(observer);
}

// Has to come before Listen, as StartDaemon reads both strings there. The certificate alone
// decides whether TLS is used.
void HttpServer::UseTls(std::string certificatePem, std::string keyPem)
{
    m_impl->m_tlsCertificate = std::move(certificatePem);
    m_impl->m_tlsKey = std::move(keyPem);
}

bool HttpServer::Listen(const std::string& host, int port, std::string& error)
{
    return m_impl->Listen(host, port, error);
}

// Gives -1 until Listen has bound a socket, then that socket's port rather than the one asked for.
int HttpServer::port() const
{
    return m_impl->m_port;
}

void HttpServer::Stop()
{
    m_impl->Stop();
}

HttpLayerStats HttpServer::Stats() const
{
    return m_impl->Stats();
}

}  // namespace http
