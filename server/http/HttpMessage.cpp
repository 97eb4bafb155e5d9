/*
 * Looks up header fields, matching names in any letter case through SameFieldName, and query
 * arguments, matching them exactly, and builds the two kinds of answer body: a regular file held
 * open by its descriptor, or plain text ending in a line break.
 */
#include "HttpMessage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http {

bool SameFieldName(std::string_view a, std::string_view b)
{
    // The size test comes first: strncasecmp reads up to a.size() bytes from both views, which
    // need not end in a NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string HttpRequestHead::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (SameFieldName(key, name)) {
            return value;
        }
    }
    return {};
}

// Tells a header with an empty value from a missing one, which Header returns alike.
bool HttpRequestHead::HasHeader(std::string_view name) const
{
    for (const auto& field : headers) {
        if (SameFieldName(field.first, name)) {
            return true;
        }
    }
    return false;
}

std::string HttpRequestHead::Arg(std::string_view name) const
{
    for (const auto& [key, value] : args) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

HttpFileBody::~HttpFileBody()
{
    ::close(m_fd);
}

std::shared_ptr<const HttpFileBody> HttpFileBody::Open(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Owned from here, so the descriptor is closed on the early return below; the size follows
    // once fstat has told it.
    std::unique_ptr<HttpFileBody> body(new HttpFileBody(fd, 0));
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + ": not a regular file";
        return nullptr;
    }
    body->m_size = static_cast<uint64_t>(status.st_size);
    return body;
}

HttpResponse HttpResponse::Text(int status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    // "busy" becomes "busy" plus a line break; an empty text becomes a lone line break, and
    // testing for it first keeps back() valid.
    if (response.body.empty() || response.body.back() != '\n') {
        response.body.push_back('\n');
    }
    return response;
}

}  // namespace http
