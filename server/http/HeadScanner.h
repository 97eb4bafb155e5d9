#pragma once

// A client's bytes checked request head by request head before the parser sees them.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Reads the bytes a client sends as they come, request after request, and
// says which may go on to the HTTP parser: a request head only once it is
// complete and unambiguous, a body as it streams. The parser library
// silently cuts a header at a NUL and joins folded lines into the header's
// name, so heads are judged here on their raw bytes first.
class HeadScanner {
public:
    explicit HeadScanner(size_t maxHeadBytes) : m_maxHeadBytes(maxHeadBytes) {}

    // Takes the next bytes; appends to forward what may be passed on. False
    // once a head is refused: status and reason say why, and nothing of
    // that request or after it is passed on.
    bool Take(std::string_view bytes, std::string& forward);

    // Between two requests: nothing of the next one seen yet.
    bool Between() const { return m_status == 0 && m_state == State::kHead && m_head.empty(); }

    int status() const { return m_status; }
    const std::string& reason() const { return m_reason; }

private:
    bool Line(std::string_view line);
    bool EndOfHead();
    bool Refuse(int status, std::string reason);

    enum class State { kHead, kBody, kPassThrough };

    const size_t m_maxHeadBytes;
    State m_state = State::kHead;
    std::string m_head;  // the head so far, held back
    size_t m_lineStart = 0;
    bool m_requestLineSeen = false;
    bool m_http11 = false;
    int m_hosts = 0;
    int m_lengths = 0;
    unsigned long long m_length = 0;
    bool m_transferEncoding = false;
    unsigned long long m_bodyLeft = 0;
    int m_status = 0;
    std::string m_reason;
};

}  // namespace http
