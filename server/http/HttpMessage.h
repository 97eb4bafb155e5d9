#pragma once

// A request and its answer as the HTTP layer hands them to a handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// One request and its answer, as the HTTP layer hands them to a handler.
// Every text in a request came from the network and is hostile.

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// Field names compare without regard to letter case.
bool SameFieldName(std::string_view a, std::string_view b);

// text without blanks and tabs at either end, as field values are read.
std::string_view TrimBlanks(std::string_view text);

// What is known once the request line and the headers are in, before any of
// the body is read.
struct HttpRequestHead {
    std::string method;                    // "GET", "POST", ...
    std::string path;                      // percent-decoded, without the query: "/update"
    std::string query;                     // the raw text after '?', or empty
    HttpFields args;                       // the query's name=value pairs, decoded
    HttpFields headers;                    // names and values as received, in order
    std::string version;                   // "HTTP/1.1"
    std::string peerAddress;               // "127.0.0.1", "::1"
    std::string peer;                      // "127.0.0.1:4000", "[::1]:4000"
    unsigned long long contentLength = 0;  // 0 without a body

    // The first value of a header (names compared without case), or empty.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The first value of a query argument, or empty.
    std::string Arg(std::string_view name) const;
};

struct HttpRequest : HttpRequestHead {
    std::string body;  // whole; at most the layer's body limit
};

// An answer's body read from an open file as the client takes it, so that
// a large answer is never held in memory whatever the reader's pace. Owns
// the descriptor.
class HttpFileBody {
public:
    ~HttpFileBody();
    HttpFileBody(const HttpFileBody&) = delete;
    HttpFileBody& operator=(const HttpFileBody&) = delete;

    // The regular file at path, read-only; nullptr and why when it cannot.
    static std::shared_ptr<const HttpFileBody> Open(const std::string& path, std::string& error);

    int fd() const { return m_fd; }
    uint64_t size() const { return m_size; }

private:
    HttpFileBody(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

    int m_fd;
    uint64_t m_size;
};

struct HttpResponse {
    int status = 200;
    HttpFields headers;  // e.g. {"Content-Type", "application/json"}
    std::string body;
    std::shared_ptr<const HttpFileBody> file;  // when set, the body instead of body
    bool close = false;  // answer with "Connection: close" and end the connection

    static HttpResponse Text(int status, std::string text);
};

class HttpResponderState;

// Answers one request, exactly once, from any thread, at any later time.
// The connection waits (without a thread) until Send is called. A responder
// dropped without Send answers 500, so a request is never left hanging; a
// second Send, or one after the server gave up on the request (stop, or the
// client is gone), does nothing.
class HttpResponder {
public:
    explicit HttpResponder(std::shared_ptr<HttpResponderState> state);
    ~HttpResponder();
    HttpResponder(const HttpResponder&) = delete;
    HttpResponder& operator=(const HttpResponder&) = delete;

    void Send(HttpResponse response);

private:
    std::shared_ptr<HttpResponderState> m_state;
};

using HttpResponderPtr = std::shared_ptr<HttpResponder>;

// Called on one of the layer's worker threads once the whole body is in.
// It may answer at once or keep the responder and answer later; it should
// not block for long (the workers are few).
using HttpHandler = std::function<void(HttpRequest request, HttpResponderPtr responder)>;

// Called on the network thread right after the headers, before the body is
// read: return true and fill refusal to answer at once without reading the
// body (wrong path or method, a length the handler will not take). Must not
// block.
using HttpHeadScreen = std::function<bool(const HttpRequestHead& head, HttpResponse& refusal)>;

}  // namespace http
