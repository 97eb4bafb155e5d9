/*
 * Cuts an agent's text to a byte limit and mends it in one pass; Printable works on what ValidUtf8
 * returns, and swaps byte for byte, so the limit holds there too.
 */
#include "TextSafety.h"

#include "HostileText.h"

namespace text {

std::string ValidUtf8(std::string_view text, size_t maxBytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = Utf8SequenceLength(text, at);
        const std::string_view piece = length ? text.substr(at, length) : kReplacement;
        // A piece goes in whole or ends the text: 'a' and one bad byte with maxBytes 3 give "a",
        // as U+FFFD takes three bytes.
        if (result.size() + piece.size() > maxBytes) {
            break;
        }
        result.append(piece);
        at += length ? length : 1;
    }
    return result;
}

std::string Printable(std::string_view text, size_t maxBytes)
{
    std::string result = ValidUtf8(text, maxBytes);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return result;
}

}  // namespace text
