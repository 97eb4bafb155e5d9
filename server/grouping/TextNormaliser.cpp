/*
 * Rewrites a text into a form in which numbers, addresses, quoted values and paths no longer tell
 * two occurrences apart. NormaliseText walks the input once and picks a rule by the next byte:
 * blank, quoted value, path, word, or a plain copy. Words go to AppendToken, which tries an
 * address, then UUIDs, then hands each run of letters and digits to AppendAlnumRun. The helpers
 * append to one output string, and its last byte decides whether a quote or slash may open a value
 * or path.
 */
#include "TextNormaliser.h"

namespace grouping {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The dot, colon and dash join a word so that an address or a UUID reaches AppendToken in one
// piece.
bool IsWordChar(char c)
{
    return IsAlnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
}

bool IsBlankOrControl(char c)
{
    // Where char is signed, a UTF-8 byte from 0x80 up is negative and would pass as a blank
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'' || c == '`';
}

bool EndsPath(char c)
{
    // A colon does not end a path, so in "/src/a.cpp:12" the last segment is "a.cpp:12", and its
    // digits turn it into <*>.
    return IsBlankOrControl(c) || IsQuote(c) || c == ')' || c == ']' || c == '}' || c == ',' ||
           c == ';' || c == '<' || c == '>' || c == '|';
}

// 8-4-4-4-12 hex digits at text[at].
bool IsUuidAt(std::string_view text, size_t at)
{
    constexpr size_t kLength = 36;
    if (at + kLength > text.size()) {
        return false;
    }
    for (size_t i = 0; i < kLength; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !IsHexDigit(c)) {
            return false;
        }
    }
    return at + kLength == text.size() || !IsAlnum(text[at + kLength]);
}

bool IsIpv4(std::string_view text)
{
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        if (port.empty() || port.size() > 5) {
            return false;
        }
        for (const char c : port) {
            if (!IsDigit(c)) {
                return false;
            }
        }
        text = text.substr(0, colon);
    }
    int parts = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > 3) {
            return false;
        }
        int value = 0;
        for (const char c : part) {
            if (!IsDigit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

bool IsIpv6(std::string_view text)
{
    size_t colons = 0;
    bool digit = false;
    size_t group = 0;
    for (const char c : text) {
        if (c == ':') {
            ++colons;
            group = 0;
            continue;
        }
        if (c == '.') {
            group = 0;
            continue;
        }
        if (!IsHexDigit(c) || ++group > 4) {
            return false;
        }
        digit = digit || IsDigit(c);
    }
    const size_t doubled = text.find("::");
    if (text.find(":::") != std::string_view::npos ||
        (doubled != std::string_view::npos &&
         text.find("::", doubled + 1) != std::string_view::npos)) {
        return false;
    }
    return digit && (colons == 7 || (colons >= 2 && doubled != std::string_view::npos));
}

// A run of letters and digits: 0x..., a long hex run, or its digit runs.
void AppendAlnumRun(std::string_view run, std::string& out)
{
    if (run.size() > 2 && run[0] == '0' && (run[1] == 'x' || run[1] == 'X')) {
        bool hex = true;
        for (size_t i = 2; i < run.size() && hex; ++i) {
            hex = IsHexDigit(run[i]);
        }
        if (hex) {
            out += "<hex>";
            return;
        }
    }
    bool allHex = true;
    bool digit = false;
    bool letter = false;
    for (const char c : run) {
        allHex = allHex && IsHexDigit(c);
        digit = digit || IsDigit(c);
        letter = letter || !IsDigit(c);
    }
    // a1b2c3d4 becomes <hex>; deadbeef has no digit and stays, as a word would; 12345678 has no
    // letter and becomes <n>; abc123 is too short and gives abc<n>.
    if (allHex && digit && letter && run.size() >= 8) {
        out += "<hex>";
        return;
    }
    size_t i = 0;
    while (i < run.size()) {
        if (!IsDigit(run[i])) {
            out += run[i++];
            continue;
        }
        while (i < run.size() && IsDigit(run[i])) {
            ++i;
        }
        out += "<n>";
    }
}

void AppendToken(std::string_view token, std::string& out)
{
    if (IsIpv4(token) || IsIpv6(token)) {
        out += "<ip>";
        return;
    }
    size_t i = 0;
    while (i < token.size()) {
        // Has to come before the run rule, which would take the UUID apart at its dashes.
        if (IsAlnum(token[i]) && IsUuidAt(token, i)) {
            out += "<uuid>";
            i += 36;
            continue;
        }
        if (!IsAlnum(token[i])) {
            out += token[i++];
            continue;
        }
        size_t end = i;
        while (end < token.size() && IsAlnum(token[end])) {
            ++end;
        }
        AppendAlnumRun(token.substr(i, end - i), out);
        i = end;
    }
}

bool HasDigit(std::string_view text)
{
    for (const char c : text) {
        if (IsDigit(c)) {
            return true;
        }
    }
    return false;
}

// "/home/alice/run-42/x.log" -> "/home/<*>/<*>/x.log".
void AppendPath(std::string_view path, std::string& out)
{
    std::string_view previous;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        // The path starts with a slash, so its first segment is empty and each later one gets its
        // slash here.
        if (start > 0) {
            out += '/';
        }
        const bool variable = !segment.empty() && (HasDigit(segment) || previous == "home" ||
                                                   previous == "tmp" || previous == "Users");
        if (variable) {
            out += "<*>";
        } else {
            out += segment;
        }
        previous = segment;
        start = end + 1;
    }
}

}  // namespace

std::string NormaliseText(std::string_view text)
{
    // The cut comes before any replacement, so the limit counts input bytes; the result can be
    // longer, as 1 becomes <n>.
    text = text.substr(0, kMaxKeyText);
    std::string out;
    out.reserve(text.size());
    bool pendingBlank = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (IsBlankOrControl(c)) {
            // A blank is only noted here and written before the next visible byte, so runs shrink
            // to one and none remain at either end.
            pendingBlank = pendingBlank || !out.empty();
            ++i;
            continue;
        }
        if (pendingBlank) {
            out += ' ';
            pendingBlank = false;
        }
        // Boundaries are judged on what was written, so that a second pass
        // sees the same boundaries as the first.
        const bool afterBoundary = out.empty() || !IsAlnum(out.back());
        // The apostrophe in can't follows a letter and opens nothing. A quote without a partner is
        // copied as it stands.
        if (IsQuote(c) && afterBoundary) {
            const size_t close = text.find(c, i + 1);
            if (close != std::string_view::npos) {
                out += c;
                out += "<q>";
                out += c;
                i = close + 1;
                continue;
            }
        }
        if (c == '/' && afterBoundary) {
            size_t end = i;
            while (end < text.size() && !EndsPath(text[end])) {
                ++end;
            }
            AppendPath(text.substr(i, end - i), out);
            i = end;
            continue;
        }
        if (IsWordChar(c)) {
            size_t end = i;
            while (end < text.size() && IsWordChar(text[end])) {
                ++end;
            }
            size_t core = end;
            while (core > i &&
                   (text[core - 1] == '.' || text[core - 1] == ':' || text[core - 1] == '-')) {
                --core;
            }
            AppendToken(text.substr(i, core - i), out);
            out.append(text.substr(core, end - core));
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace grouping
