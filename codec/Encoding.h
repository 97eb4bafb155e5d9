// Hex and Base64 as the agent writes them and the server reads them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codec {

// Two digits per byte, lowercase unless upperCase.
void AppendHex(std::string& out, std::string_view bytes, bool upperCase);
std::string ToHex(std::string_view bytes, bool upperCase);
// Digits of either case. False on odd length or a character that is not a
// hex digit; out is then untouched.
bool FromHex(std::string_view hex, std::string& out);
// The same over the text's own memory: the size / 2 bytes replace its first
// half. On false the text is partly overwritten.
bool FromHexInPlace(char* hex, size_t size);

// Standard alphabet (RFC 4648, '+' and '/'), '=' padding, on one line.
std::string ToBase64(std::string_view bytes);
// Exactly what ToBase64 writes: a length that is a multiple of 4, every
// character in the alphabet, '=' only as the last one or two. No line breaks,
// no blanks, no missing padding. False otherwise; out is then untouched.
bool FromBase64(std::string_view text, std::string& out);
// One piece of such a text, decoded and appended to out, for a text too
// large to decode at once: every piece a multiple of 4 characters, '='
// allowed only in the one marked last. On false out is as it was.
bool AppendFromBase64(std::string_view text, bool last, std::string& out);

}  // namespace codec
