#pragma once

// Passwords kept as Argon2id hashes.

#include <string>
#include <string_view>

namespace accounts {

// Argon2id with a random 16-byte salt, in the PHC encoded form
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") that keeps its own
// parameters, so that stronger ones later still check older hashes.
// Empty when the random source or the hash fails.
std::string HashPassword(std::string_view password);

// Whether password is the one of encoded; false for an encoded text that is
// no Argon2id hash. The comparison takes the same time wherever they differ.
bool CheckPassword(std::string_view password, const std::string& encoded);

}  // namespace accounts
