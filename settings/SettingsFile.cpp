#include "SettingsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace settings {
namespace {

std::string_view TrimBlanks(std::string_view text)
{
    // The carriage return is included so that files with CRLF line ends parse the same; the line
    // feed is absent because Parse splits on it.
    constexpr std::string_view kBlanks = " \t\r\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A value in double quotes keeps the blanks inside them.
std::string_view Unquoted(std::string_view value)
{
    // A lone quote is both front and back, so without the size test the length would wrap below
    // zero.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool IsDigits(const std::string& text)
{
    // The limit of five characters and the digit test below keep std::stoul from throwing. 65535
    // passes and 65536 does not.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return std::stoul(text) <= 65535;
}

}  // namespace

// The values may be secrets: each is written once, straight into its place.
// No temporary string holds one, and the vector, sized for every line at
// once, never moves its entries and leaves no copy behind in freed memory.
std::vector<Entry> ParseEntries(std::string_view text)
{
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        const std::string_view line =
            TrimBlanks(end == std::string_view::npos ? text : text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == '#') {
            continue;
        }
        Entry& entry = entries.emplace_back();
        entry.line = number;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            entry.key.assign(line.data(), line.size());
            entry.hasEquals = false;
        } else {
            const std::string_view key = TrimBlanks(line.substr(0, equals));
            const std::string_view value = Unquoted(TrimBlanks(line.substr(equals + 1)));
            entry.key.assign(key.data(), key.size());
            entry.value.assign(value.data(), value.size());
        }
    }
    return entries;
}

Values Parse(std::string_view text)
{
    Values values;
    for (Entry& entry : ParseEntries(text)) {
        if (entry.hasEquals && !entry.key.empty()) {
            values[std::move(entry.key)] = std::move(entry.value);
        }
    }
    return values;
}

bool IsValidPayloadKey(std::string_view key)
{
    constexpr size_t kPayloadKeyLength = 8;
    if (key.size() != kPayloadKeyLength) {
        return false;
    }
    for (const char c : key) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional
// port: nothing that could carry a path, query or credentials into the URL.
bool IsValidServer(const std::string& server)
{
    if (server.empty()) {
        return false;
    }
    std::string host = server;
    std::string port;
    if (server.front() == '[') {
        const size_t close = server.find(']');
        // A bracket closing at index 1 means that there is nothing between the two.
        if (close == std::string::npos || close == 1) {
            return false;
        }
        for (size_t i = 1; i < close; ++i) {
            const char c = server[i];
            const bool hex =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') {
                return false;
            }
        }
        const std::string rest = server.substr(close + 1);
        if (rest.empty()) {
            return true;
        }
        return rest.front() == ':' && IsDigits(rest.substr(1));
    }
    // An IPv6 address without brackets fails here: "::1" splits at its first colon and leaves ":1"
    // as the port. A trailing colon fails too, since an empty port is not digits.
    const size_t colon = server.find(':');
    if (colon != std::string::npos) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
        if (!IsDigits(port)) {
            return false;
        }
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    for (const char c : host) {
        if (!IsHostChar(c)) {
            return false;
        }
    }
    return true;
}

// Read with read(2) straight into text: a stream's buffer would keep a copy
// of the file, secrets and all, in freed memory.
bool LoadText(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // One byte past the limit tells a file that is too large.
    text.assign(kMaxFileSize + 1, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok || got > kMaxFileSize) {
        std::fill(text.begin(), text.end(), '\0');
        text.clear();
        return false;
    }
    text.resize(got);
    return true;
}

bool Load(const std::string& path, Values& values)
{
    std::string text;
    if (!LoadText(path, text)) {
        return false;
    }
    values = Parse(text);
    return true;
}

}  // namespace settings
