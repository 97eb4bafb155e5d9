/*
 * Judges a request by its header fields, its path and the way its body length is declared.
 * HeaderFieldProblem and PathProblem return a reason, or empty text when they find nothing;
 * CheckFraming takes such a text for the fields and turns it, or its own findings, into a verdict
 * that carries either a refusal status or the body's length.
 */
#include "HttpFraming.h"

#include "HostileText.h"

namespace http {

namespace {

constexpr size_t kShownName = 40;  // bytes of a bad header name in a refusal

bool IsTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' and gives 11. Only right
    // for a character IsHexDigit has accepted.
    return (c | 0x20) - 'a' + 10;
}

// RFC 3986's unreserved characters: escaped, they spell the same path as
// written out, so an escape of one only serves to hide a path.
bool IsUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Counts the lines with this name; first receives the earliest one's value and stays untouched
// when there is none.
size_t Count(const HttpRequestHead& head, std::string_view name, std::string* first)
{
    size_t count = 0;
    for (const auto& [key, value] : head.headers) {
        if (SameFieldName(key, name)) {
            if (count == 0 && first != nullptr) {
                *first = value;
            }
            ++count;
        }
    }
    return count;
}

FramingVerdict Refusal(int status, std::string reason)
{
    FramingVerdict verdict;
    verdict.status = status;
    verdict.reason = std::move(reason);
    return verdict;
}

}  // namespace

std::string HeaderFieldProblem(std::string_view name, std::string_view value)
{
    if (name.empty()) {
        return "a header line without a name";
    }
    for (const char c : name) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) {
            return "the header name \"" + text::AsciiEscaped(name, kShownName) +
                   "\" is not a token";
        }
    }
    for (const char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control bytes; as it is, they pass.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return "the header " + text::AsciiEscaped(name, kShownName) + " holds a control byte";
        }
    }
    return {};
}

std::string PathProblem(std::string_view path)
{
    for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
        // substr stops at the end of the path, so "%4" at the end yields one character and fails
        // the size check.
        const std::string_view code = path.substr(at + 1, 2);
        if (code.size() < 2 || !IsHexDigit(code[0]) || !IsHexDigit(code[1])) {
            return "a broken percent escape in the path";
        }
        const int byte = HexValue(code[0]) * 16 + HexValue(code[1]);
        if (byte == 0) {
            return "a NUL escaped in the path";
        }
        // "%41" gives 4 * 16 + 1 = 65, an 'A', and is refused; "%2F" gives 47, a '/', and passes.
        // Decoding is done once: in "%2541" only "%25" is an escape.
        if (IsUnreserved(static_cast<unsigned char>(byte))) {
            return "an escaped letter, digit or mark in the path";
        }
    }
    return {};
}

// The first check that fails decides the answer, so the order matters: a head with two
// Content-Length lines and a Transfer-Encoding is refused for the repeated length.
FramingVerdict CheckFraming(const HttpRequestHead& head, const std::string& fieldProblem,
                            unsigned maxHeaders)
{
    if (head.headers.size() > maxHeaders) {
        return Refusal(431, "more than " + std::to_string(maxHeaders) + " header lines");
    }
    if (!fieldProblem.empty()) {
        return Refusal(400, fieldProblem);
    }
    if (head.version == "HTTP/1.1" && Count(head, "Host", nullptr) != 1) {
        return Refusal(400, "an HTTP/1.1 request needs exactly one Host header");
    }
    std::string length;
    const size_t lengths = Count(head, "Content-Length", &length);
    const bool transferEncoding = Count(head, "Transfer-Encoding", nullptr) > 0;
    if (lengths > 1) {
        return Refusal(400, "more than one Content-Length header");
    }
    if (transferEncoding && lengths > 0) {
        return Refusal(400, "both Transfer-Encoding and Content-Length");
    }
    // Reached only when Transfer-Encoding stands without a Content-Length.
    if (transferEncoding) {
        return Refusal(411, "a Content-Length is required; no transfer encoding is accepted");
    }
    // Two encodings are a list the handler would read as its first alone.
    if (Count(head, "Content-Encoding", nullptr) > 1) {
        return Refusal(400, "more than one Content-Encoding header");
    }
    FramingVerdict verdict;
    if (lengths == 1) {
        // Fifteen digits always fit in 64 bits, so stoull can't overflow; the digit test also
        // keeps out signs and blanks, which stoull would accept at the front.
        if (length.empty() || length.size() > 15 ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            return Refusal(400, "the Content-Length is not a number");
        }
        verdict.contentLength = std::stoull(length);
    }
    return verdict;
}

}  // namespace http
