#pragma once

// New secrets (passwords, API tokens) and the digests tokens are kept as.

#include <string>
#include <string_view>

namespace accounts {

// bytes random bytes as lower hex; empty when the random source fails.
std::string NewSecret(size_t bytes);

// The SHA-256 of text, lower hex.
std::string Sha256Hex(std::string_view text);

}  // namespace accounts
