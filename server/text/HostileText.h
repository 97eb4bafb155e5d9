// Agents' texts made safe to keep and to show: UTF-8, one-line and escaped forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts an agent sent, made safe to keep and to show. None of these
// interprets the text; each only replaces or drops bytes.
namespace text {

// The length of the valid UTF-8 sequence at text[at] (overlong forms,
// surrogates and code points past U+10FFFF are not), or 0 when the bytes
// there are not one.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// The text with every byte that is not part of a valid UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included)
// replaced by U+FFFD. Valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// One line for lists: valid UTF-8, each run of white space and control
// bytes (line breaks, tabs, escape sequences' ESC, NUL, DEL) as one blank,
// blanks at both ends removed, at most maxBytes bytes, cut on a character
// boundary with "..." when it was longer.
std::string OneLine(std::string_view text, size_t maxBytes);

// For a terminal: control bytes (below 0x20, 0x7F) and bytes of invalid
// UTF-8 as \xHH, a backslash as \\; valid multi-byte characters kept.
std::string EscapeControl(std::string_view text);

// Printable ASCII (0x20 to 0x7E) as it is, every other byte as \xhh: for
// messages about texts that are ASCII when right (settings values, HTTP
// header names). At most maxBytes of text, then "..." when it was longer.
std::string AsciiEscaped(std::string_view text, size_t maxBytes);

// The length of the longest prefix of text of at most maxBytes bytes that
// does not end inside a UTF-8 sequence (text assumed valid UTF-8).
size_t Utf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace text
