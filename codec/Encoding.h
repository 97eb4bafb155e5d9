// Hex and Base64 as the agent writes them and the server reads them.
#pragma once

#include <string>
#include <string_view>

namespace codec {

// Two digits per byte, lowercase unless upperCase.
void AppendHex(std::string& out, std::string_view bytes, bool upperCase);
std::string ToHex(std::string_view bytes, bool upperCase);
// Digits of either case. False on odd length or a character that is not a
// hex digit; out is then untouched.
bool FromHex(std::string_view hex, std::string& out);

// Standard alphabet (RFC 4648, '+' and '/'), '=' padding, on one line.
std::string ToBase64(std::string_view bytes);
// Exactly what ToBase64 writes: a length that is a multiple of 4, every
// character in the alphabet, '=' only as the last one or two. No line breaks,
// no blanks, no missing padding. False otherwise; out is then untouched.
bool FromBase64(std::string_view text, std::string& out);

}  // namespace codec
