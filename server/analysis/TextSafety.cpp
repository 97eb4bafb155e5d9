/*
 * Limits text to whole, valid UTF-8 sequences within a byte bound. ValidUtf8 walks the input with
 * SequenceLength, copies what is valid and puts U+FFFD for each byte that starts no valid
 * sequence. Printable works on that result, so replacing single ASCII control bytes cannot split a
 * sequence.
 */
#include "TextSafety.h"

namespace {

// The length of the valid UTF-8 sequence at text[at], 0 when it is not one.
size_t SequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) {
            low = 0xA0;  // overlong
        } else if (first == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) {
            low = 0x90;
        } else if (first == 0xF4) {
            high = 0x8F;  // above U+10FFFF
        }
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string ValidUtf8(std::string_view text, size_t maxBytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = SequenceLength(text, at);
        const std::string_view piece = length ? text.substr(at, length) : kReplacement;
        // A piece goes in whole or not at all: with maxBytes 4, two 3-byte sequences give 3 bytes.
        if (result.size() + piece.size() > maxBytes) {
            break;
        }
        result.append(piece);
        // Only one byte is skipped after a failure, so a valid character right behind a bad byte
        // is kept.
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
