#include "HeadScanner.h"

#include "HttpMessage.h"

namespace http {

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
    const std::string_view value = TrimBlanks(text.substr(colon + 1));
    if (SameFieldName(name, "Content-Length")) {
        ++m_lengths;
        if (value.empty() || value.size() > 15 ||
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
