#include "HttpMessage.h"

#include <strings.h>

namespace {

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HttpRequestHead::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

bool HttpRequestHead::HasHeader(std::string_view name) const
{
    for (const auto& field : headers) {
        if (SameName(field.first, name)) {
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
