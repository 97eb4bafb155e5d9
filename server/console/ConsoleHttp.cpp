/*
 * Turns form text into decoded name/value fields and reads or sets headers on a response held as
 * an ordered list of pairs. Parsing splits the raw text at its separators first and decodes each
 * piece afterwards, so an escaped separator stays part of its value. Nothing here reports an
 * error: malformed escapes pass through as written.
 */
#include "ConsoleHttp.h"

namespace console {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string DecodeComponent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Both digits must be present and valid, otherwise the percent sign is kept as a plain
            // character. "%41" becomes "A", while "%4" and "%zz" stay unchanged.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void SetHeader(http::HttpResponse& response, std::string name, std::string value)
{
    for (auto& field : response.headers) {
        if (http::SameFieldName(field.first, name)) {
            field.second = std::move(value);
            return;
        }
    }
    response.headers.emplace_back(std::move(name), std::move(value));
}

std::string GetHeader(const http::HttpResponse& response, std::string_view name)
{
    for (const auto& field : response.headers) {
        if (http::SameFieldName(field.first, name)) {
            return field.second;
        }
    }
    return {};
}

http::HttpFields ParseFormText(std::string_view text)
{
    http::HttpFields fields;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first equals sign separates, so "a=b=c" gives the name "a" and the value "b=c".
        // Repeated names are all kept, in order.
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            fields.emplace_back(DecodeComponent(pair), std::string());
        } else {
            fields.emplace_back(DecodeComponent(pair.substr(0, eq)),
                                DecodeComponent(pair.substr(eq + 1)));
        }
    }
    return fields;
}

}  // namespace console
