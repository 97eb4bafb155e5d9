#include "HttpMessage.h"

#include <strings.h>

namespace http {

bool SameFieldName(std::string_view a, std::string_view b)
{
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

HttpResponse HttpResponse::Text(int status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    if (response.body.empty() || response.body.back() != '\n') {
        response.body.push_back('\n');
    }
    return response;
}

}  // namespace http
