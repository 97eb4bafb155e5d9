/*
 * Draws random bytes and digests texts, giving both back as lower hex, two digits a byte: 16
 * random bytes make 32 digits.
 */
#include "Secrets.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "HexText.h"

namespace accounts {

std::string NewSecret(size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    // Asking for zero bytes ends like a failed draw, so callers must take an empty result as no
    // secret.
    if (bytes == 0 || RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return {};
    }
    return text::LowerHex(std::string_view(reinterpret_cast<const char*>(random.data()), bytes));
}

std::string Sha256Hex(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return text::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace accounts
