/*
 * Writes each byte as two digits, high half first, and names data by applying the same to its
 * digest from OpenSSL.
 */
#include "HexText.h"

#include <openssl/evp.h>

namespace hex_text {

void AppendLowerHex(std::string& out, std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index outside the table. As
        // unsigned, 0xE9 splits into 14 and 9, giving "e9".
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
}

std::string LowerHex(std::string_view bytes)
{
    std::string hex;
    AppendLowerHex(hex, bytes);
    return hex;
}

std::string Sha256Hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace hex_text
