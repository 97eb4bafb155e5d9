#include "HeadScanner.h"

#include "HttpMessage.h"

namespace http {
namespace {

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "METHOD TARGET HTTP/D.D": a token, a target without blanks or controls,
// one blank between each.
bool IsRequestLine(std::string_view line)
{
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == 0 || first == std::string_view::npos || last == first + 1 || last == first) {
        return false;
    }
    for (const char c : line.substr(0, first)) {
        if (!IsTokenChar(c)) {
            return false;
        }
    }
    for (const char c : line.substr(first + 1, last - first - 1)) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    const std::string_view version = line.substr(last + 1);
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && IsDigit(version[5]) &&
           version[6] == '.' && IsDigit(version[7]);
}

}  // namespace

bool HeadScanner::Refuse(int status, std::string reason)
{
    m_status = status;
    m_reason = std::move(reason);
    m_head.clear();
    return false;
}

bool HeadScanner::Take(std::string_view bytes, std::string& forward)
{
    if (m_status != 0) {
        return false;
    }
    while (!bytes.empty()) {
        if (m_state == State::kPassThrough) {
            forward.append(bytes);
            return true;
        }
        if (m_state == State::kBody) {
            const size_t count =
                m_bodyLeft < bytes.size() ? static_cast<size_t>(m_bodyLeft) : bytes.size();
            forward.append(bytes.substr(0, count));
            bytes.remove_prefix(count);
            m_bodyLeft -= count;
            if (m_bodyLeft == 0) {
                m_state = State::kHead;
            }
            continue;
        }
        const size_t end = bytes.find('\n');
        const std::string_view piece =
            end == std::string_view::npos ? bytes : bytes.substr(0, end + 1);
        if (m_head.size() + piece.size() > m_maxHeadBytes) {
            return Refuse(431, "the request head is larger than " + std::to_string(m_maxHeadBytes) +
                                   " bytes");
        }
        m_head.append(piece);
        bytes.remove_prefix(piece.size());
        if (end == std::string_view::npos) {
            return true;  // the line goes on in the next bytes
        }
        const std::string_view line(m_head.data() + m_lineStart, m_head.size() - m_lineStart);
        m_lineStart = m_head.size();
        if (!Line(line)) {
            return false;
        }
        if (line == "\r\n" || line == "\n") {
            if (!m_requestLineSeen) {
                // Blank lines before a request are allowed and dropped.
                m_head.clear();
                m_lineStart = 0;
                continue;
            }
            if (!EndOfHead()) {
                return false;
            }
            forward.append(m_head);
            m_head.clear();
            m_lineStart = 0;
            m_requestLineSeen = false;
            m_http11 = false;
            m_hosts = 0;
            m_lengths = 0;
            m_length = 0;
            m_transferEncoding = false;
        }
    }
    return true;
}

bool HeadScanner::Line(std::string_view line)
{
    // line ends in "\n"; a "\r" may stand only right before it.
    std::string_view text = line.substr(0, line.size() - 1);
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    for (const char c : text) {
        if (c == '\0') {
            return Refuse(400, "a NUL byte in the request head");
        }
        if (c == '\r') {
            return Refuse(400, "a CR without LF in the request head");
        }
    }
    if (text.empty()) {
        return true;
    }
    if (!m_requestLineSeen) {
        m_requestLineSeen = true;
        if (!IsRequestLine(text)) {
            // The parser would close without a word, or answer twice.
            return Refuse(400, "a malformed request line");
        }
        const std::string_view version = " HTTP/1.1";
        m_http11 =
            text.size() >= version.size() && text.substr(text.size() - version.size()) == version;
        return true;
    }
    if (text.front() == ' ' || text.front() == '\t') {
        return Refuse(400, "a folded header line");
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return Refuse(400, "a header line without a colon");
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view raw = text.substr(colon + 1);
    const std::string_view value = TrimBlanks(raw);
    if (SameFieldName(name, "Host")) {
        ++m_hosts;
    } else if (SameFieldName(name, "Content-Length")) {
        ++m_lengths;
        // The parser refuses a blank after the number with an answer of its
        // own, which it sends twice: refused here instead.
        const bool trailingBlank = !raw.empty() && (raw.back() == ' ' || raw.back() == '\t');
        if (trailingBlank || value.empty() || value.size() > 15 ||
            value.find_first_not_of("0123456789") != std::string_view::npos) {
            return Refuse(400, "the Content-Length is not a number");
        }
        m_length = std::stoull(std::string(value));
    } else if (SameFieldName(name, "Transfer-Encoding")) {
        m_transferEncoding = true;
    }
    return true;
}

bool HeadScanner::EndOfHead()
{
    if (m_lengths > 1) {
        return Refuse(400, "more than one Content-Length header");
    }
    // Left to the parser, this would get its own answer, twice over.
    if (m_http11 && m_hosts != 1) {
        return Refuse(400, "an HTTP/1.1 request needs exactly one Host header");
    }
    if (m_transferEncoding) {
        // The server takes no transfer encoding and ends the connection
        // after its refusal, so what follows is never read as a request.
        m_state = State::kPassThrough;
        return true;
    }
    m_bodyLeft = m_length;
    m_state = m_bodyLeft > 0 ? State::kBody : State::kHead;
    return true;
}

}  // namespace http
