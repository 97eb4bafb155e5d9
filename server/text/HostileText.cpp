/*
 * Makes text from outside fit to show or store: repaired to valid UTF-8, squeezed onto one line,
 * or with its control characters spelled out. Utf8SequenceLength decides what counts as a
 * character, and the repairing, shortening and escaping functions step through text by its result.
 * AsciiEscaped works on single bytes instead.
 */
#include "HostileText.h"

namespace text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Counts the space as well, so OneLine can fold spaces and controls together; EscapeControl has
// its own test, which keeps spaces.
bool IsBlankOrControl(unsigned char c)
{
    return c <= 0x20 || c == 0x7F;
}

// U+0080 to U+009F: terminals act on some of them (0x9B starts a control
// sequence as ESC [ does).
bool IsC1Control(std::string_view text, size_t i, size_t length)
{
    return length == 2 && static_cast<unsigned char>(text[i]) == 0xC2 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void AppendEscapedByte(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

// Returns 0 for a byte that starts no valid sequence; i must lie within text. E2 82 AC gives 3,
// while E0 80 80 gives 0 because its second byte is below A0. Leads C0 and C1 could only begin
// overlong forms, and those from F5 up lie past U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong below
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // past U+10FFFF
        }
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end of a cut-off
    // sequence.
    if (i + length > text.size()) {
        return 0;
    }
    const unsigned char second = byte(i + 1);
    if (second < low || second > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

std::string ToValidUtf8(std::string_view text)
{
    std::string valid;
    valid.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            valid += kReplacement;
            // Moves one byte only, so valid text after a broken lead survives. E2 82 followed by
            // 'b' becomes two replacement characters and then 'b'.
            ++i;
            continue;
        }
        valid.append(text.substr(i, length));
        i += length;
    }
    return valid;
}

size_t Utf8Prefix(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text.size();
    }
    size_t end = maxBytes;
    // text[end] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back to that character's lead.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

std::string OneLine(std::string_view text, size_t maxBytes)
{
    const std::string valid = ToValidUtf8(text);
    std::string line;
    line.reserve(valid.size() < maxBytes ? valid.size() : maxBytes);
    bool pendingBlank = false;
    size_t i = 0;
    while (i < valid.size()) {
        const size_t length = Utf8SequenceLength(valid, i);
        if (IsBlankOrControl(static_cast<unsigned char>(valid[i])) ||
            IsC1Control(valid, i, length)) {
            // A blank is only noted here and written before the next visible character, so runs
            // become one space and leading or trailing blanks vanish.
            pendingBlank = pendingBlank || !line.empty();
            i += length;
            continue;
        }
        if (pendingBlank) {
            line += ' ';
            pendingBlank = false;
        }
        line.append(valid, i, length);
        i += length;
        if (line.size() > maxBytes + 4) {
            break;  // enough to know it is too long
        }
    }
    if (line.size() <= maxBytes) {
        return line;
    }
    constexpr std::string_view kEllipsis = "...";
    if (maxBytes <= kEllipsis.size()) {
        return line.substr(0, Utf8Prefix(line, maxBytes));
    }
    // Leaves room for the dots within maxBytes. With a limit of 9, "hello world" is cut to "hello
    // ", loses its space and becomes "hello...".
    line.resize(Utf8Prefix(line, maxBytes - kEllipsis.size()));
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line + std::string(kEllipsis);
}

std::string EscapeControl(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = Utf8SequenceLength(text, i);
        // Doubled so that a backslash in the text cannot be mistaken for the start of an escape
        // written here.
        if (c == '\\') {
            escaped += "\\\\";
            ++i;
        } else if (length == 0 || c < 0x20 || c == 0x7F || IsC1Control(text, i, length)) {
            // An invalid byte is escaped alone, a C1 control as both its bytes: U+009B becomes
            // \xc2\x9b.
            const size_t count = length == 0 ? 1 : length;
            for (size_t k = 0; k < count; ++k) {
                AppendEscapedByte(escaped, static_cast<unsigned char>(text[i + k]));
            }
            i += count;
        } else {
            escaped.append(text.substr(i, length));
            i += length;
        }
    }
    return escaped;
}

// maxBytes limits the input bytes; the result can be four times that, plus the dots.
std::string AsciiEscaped(std::string_view text, size_t maxBytes)
{
    std::string shown;
    for (const char c : text.substr(0, maxBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown += c;
        } else {
            AppendEscapedByte(shown, byte);
        }
    }
    return text.size() > maxBytes ? shown + "..." : shown;
}

}  // namespace text
