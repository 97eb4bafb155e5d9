/*
 * Rewrites agents' texts for mail headers, chat messages and syslog fields. Each function first
 * passes the text through AlertLine, which makes it one line of bounded length, and then escapes
 * what its channel would read as markup. The bound applies before escaping, so results can be
 * longer than maxBytes.
 */
#include "AlertText.h"

#include <algorithm>

#include "Encoding.h"
#include "HostileText.h"

namespace alerts {

std::string AlertLine(std::string_view text, size_t maxBytes)
{
    return text::OneLine(text, maxBytes);
}

std::string MailHeaderValue(std::string_view text, size_t maxBytes)
{
    const std::string line = AlertLine(text, maxBytes);
    const bool plain = std::all_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    // "=?" would start an encoded word of the agent's own.
    if (plain && line.find("=?") == std::string::npos) {
        return line;
    }
    // Encoded words of at most 75 characters, each of whole characters,
    // folded onto lines of their own.
    std::string value;
    size_t at = 0;
    while (at < line.size()) {
        // 45 bytes become 60 in Base64, and with the 12 of "=?UTF-8?B?" and "?=" a word has 72
        // characters, within the 75 allowed.
        size_t take = text::Utf8Prefix(line.substr(at), 45);
        // Taking at least one byte keeps the loop from running forever.
        if (take == 0) {
            take = 1;
        }
        if (!value.empty()) {
            value += "\r\n ";
        }
        value += "=?UTF-8?B?" + codec::ToBase64(line.substr(at, take)) + "?=";
        at += take;
    }
    return value;
}

std::string ChatText(std::string_view text, size_t maxBytes)
{
    const std::string line = AlertLine(text, maxBytes);
    std::string out;
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (const char c : line) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '@') {
            out += "@\u2060";
        } else {
            out += c;
        }
    }
    return out;
}

std::string SdParamValue(std::string_view text, size_t maxBytes)
{
    const std::string line = AlertLine(text, maxBytes);
    std::string out;
    for (const char c : line) {
        if (c == '"' || c == '\\' || c == ']') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace alerts
