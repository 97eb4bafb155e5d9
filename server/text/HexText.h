#pragma once

#include <string>
#include <string_view>

// Bytes as lowercase hex, and the SHA-256 names the server gives contents,
// fingerprints and sessions.
namespace hex_text {

void AppendLowerHex(std::string& out, std::string_view bytes);
std::string LowerHex(std::string_view bytes);

// Lowercase hex of the SHA-256 of data; empty when the digest fails.
std::string Sha256Hex(std::string_view data);

}  // namespace hex_text
