#pragma once

// The HTTP/1.1 listener for many slow or hostile clients.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HttpMessage.h"

namespace http {

// An HTTP/1.1 listener for many slow or hostile clients, on GNU
// libmicrohttpd: event-driven connections on a few network threads (epoll),
// handlers on a small pool of workers, answers from any thread.
//
//   HttpServer server(limits, [](HttpRequest request, HttpResponderPtr responder) {
//       responder->Send(HttpResponse::Text(200, "hello"));  // now or later
//   });
//   server.Listen("127.0.0.1", 0, error);  // serves from here on
//   ...
//   server.Stop();
//
// Every byte a client sends is first read by one of the layer's relay
// threads (as many as network threads unless told otherwise; each
// connection stays with one), which checks each request head on its raw bytes (HeadScanner)
// before the library's parser sees it through a socket pair
// (ConnectionRelay).
//
// What the layer answers itself, before a handler sees the request:
//   400  malformed framing: two Content-Length headers, a Content-Length that
//        is not a number, Transfer-Encoding beside Content-Length, a header
//        name that is not a token, a control byte or NUL in a header, a
//        header line without a colon, a folded header line, HTTP/1.1
//        without exactly one Host, a blank after the Content-Length, a
//        malformed request line, two Content-Encoding headers, a path
//        whose escapes are broken or stand for a NUL or for what needs
//        none (PathProblem); each request gets one answer
//   411  Transfer-Encoding (no chunked bodies are taken)
//   413  a Content-Length over maxBodySize (a body up to 4 times the limit
//        is read and dropped first, so that an ordinary client sees it)
//   431  more than maxHeaders headers, or more than maxHeaderBytes of head
//   503  the workers' queue or the memory for bodies is full (Retry-After)
// A request whose head and body do not arrive within requestDeadlineSeconds
// has its connection closed; so has a connection quiet for idleTimeout, and
// one whose body, holding its share of maxBufferedBodyBytes, arrives slower
// than minBodyBytesPerSecond over bodyRateWindowSeconds (after a first
// window of grace). At maxConnections a new connection takes the place of
// the one idle the longest (none is closed for it while every connection is
// under way: then the new one is); connections over
// maxConnectionsPerAddress from one address are closed at once. The
// connections that fit the process's descriptor limit, three descriptors
// each, are all that are taken (the notice observer hears it). Pipelined
// requests are answered in order; a client that half-closes after its
// request still gets its answer.
struct HttpLimits {
    size_t maxBodySize = 16u * 1024 * 1024;
    size_t maxBufferedBodyBytes = 256u * 1024 * 1024;  // over all connections
    unsigned requestDeadlineSeconds = 120;             // head and body of one request
    unsigned idleTimeoutSeconds = 15;                  // no traffic, keep-alive included
    unsigned maxConnections = 4000;
    unsigned maxConnectionsPerAddress = 256;
    unsigned listenBacklog = 1024;
    size_t maxHeaderBytes = 32u * 1024;  // request line and headers
    unsigned maxHeaders = 64;
    unsigned networkThreads = 2;
    unsigned relayThreads = 0;  // threads that check and pass the bytes; 0: networkThreads
    unsigned workers = 4;
    size_t maxQueuedRequests = 512;         // waiting for a worker
    unsigned stopGraceSeconds = 5;          // answers still awaited at Stop get 503 after
    unsigned minBodyBytesPerSecond = 1024;  // 0: no minimum
    unsigned bodyRateWindowSeconds = 10;
};

struct HttpLayerStats {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsOpen = 0;
    uint64_t deadlineClosed = 0;  // closed for the request deadline
    uint64_t refused = 0;         // answered by the layer itself
    uint64_t idleEvicted = 0;     // closed at the connection limit for a new one
    uint64_t slowBodyClosed = 0;  // closed for a body below the minimum rate
};

// Told of every answer the layer gives itself (status and reason), on the
// network thread; must not block.
using HttpRefusalObserver = std::function<void(int status, const std::string& reason)>;
// Told what an operator should know about the layer's limits (connections
// lowered to fit the descriptor limit, descriptors run out), from any of
// the layer's threads; must not block.
using HttpNoticeObserver = std::function<void(const std::string& text)>;

class HttpServer {
public:
    HttpServer(HttpLimits limits, HttpHandler handler, HttpHeadScreen screen = nullptr);
    ~HttpServer();  // Stop
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before Listen.
    void SetRefusalObserver(HttpRefusalObserver observer);
    void SetNoticeObserver(HttpNoticeObserver observer);
    // Before Listen: HTTPS with this certificate chain and private key (PEM
    // texts). The library's TLS reads the bytes the relay passes on
    // unscanned; the heads are checked by the library's parser and the
    // layer's field checks alone.
    void UseTls(std::string certificatePem, std::string keyPem);

    // Binds host:port (a name, an IPv4 or an IPv6 address; port 0 picks a
    // free one) and serves from then on; false and why when it cannot.
    bool Listen(const std::string& host, int port, std::string& error);
    int port() const;

    // Stops taking connections, waits up to stopGraceSeconds for the
    // answers still awaited (then 503), closes everything. Safe from any
    // thread but a worker's; a second call does nothing.
    void Stop();

    HttpLayerStats Stats() const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace http
