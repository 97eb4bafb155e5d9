// Hex and Base64 as the server reads and writes them, and the SHA-256 names it gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Over the codec the agent's side encodes with, so that both read one rule.
namespace text {

void AppendLowerHex(std::string& out, std::string_view bytes);
std::string LowerHex(std::string_view bytes);
// Two hex digits of either case per byte; false on anything else (odd
// length, another character), bytes then untouched.
bool FromHex(std::string_view hex, std::string& bytes);
// The same over the text's own memory: its first size / 2 bytes become the
// bytes. On false the text is partly overwritten.
bool FromHexInPlace(char* hex, size_t size);

// The agent's Base64 and nothing looser: the standard alphabet, '=' padding,
// one line (no line breaks, no '=' but the last one or two, no missing
// padding). False on anything else, bytes then untouched. Every reading of
// an agent's Base64 in the server goes through here, so that the commands,
// the console and the intake agree on one event's bytes.
bool FromBase64(std::string_view base64, std::string& bytes);
// One piece of such a text appended to bytes, for a text read piece by
// piece: a multiple of 4 characters, '=' only in the piece marked last.
bool AppendFromBase64(std::string_view base64, bool last, std::string& bytes);

// Lowercase hex of the SHA-256 of data; empty when the digest fails.
std::string Sha256Hex(std::string_view data);

}  // namespace text
