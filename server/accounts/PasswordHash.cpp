#include "PasswordHash.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

namespace accounts {

namespace {

// The second of the recommended Argon2id settings: 19 MiB, two passes, one
// lane. A login costs the server some 30 ms; the throttle bounds the rate.
constexpr uint32_t kPasses = 2;
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Longer passwords are refused rather than hashed: the hash's time grows with them.
constexpr size_t kMaxPasswordBytes = 1024;

}  // namespace

std::string HashPassword(std::string_view password)
{
    if (password.size() > kMaxPasswordBytes) {
        return {};
    }
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        return {};
    }
    std::vector<char> encoded(
        argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id));
    const int status =
        argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
                              sizeof salt, kHashBytes, encoded.data(), encoded.size());
    if (status != ARGON2_OK) {
        return {};
    }
    return std::string(encoded.data());
}

bool CheckPassword(std::string_view password, const std::string& encoded)
{
    if (password.size() > kMaxPasswordBytes || encoded.compare(0, 10, "$argon2id$") != 0) {
        return false;
    }
    // argon2id_verify compares the hashes in constant time.
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace accounts
