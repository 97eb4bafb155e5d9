/*
 * Hands hex and Base64 work to the shared codec, so its rules live in one place, and adds a
 * SHA-256 digest made by OpenSSL and written through LowerHex.
 */
#include "HexText.h"

#include <openssl/evp.h>

#include "Encoding.h"

namespace text {

void AppendLowerHex(std::string& out, std::string_view bytes)
{
    codec::AppendHex(out, bytes, false);
}

std::string LowerHex(std::string_view bytes)
{
    return codec::ToHex(bytes, false);
}

bool FromHex(std::string_view hex, std::string& bytes)
{
    return codec::FromHex(hex, bytes);
}

bool FromHexInPlace(char* hex, size_t size)
{
    return codec::FromHexInPlace(hex, size);
}

bool FromBase64(std::string_view base64, std::string& bytes)
{
    return codec::FromBase64(base64, bytes);
}

bool AppendFromBase64(std::string_view base64, bool last, std::string& bytes)
{
    return codec::AppendFromBase64(base64, last, bytes);
}

std::string Sha256Hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets length to the bytes it wrote, 32 for SHA-256, so success gives 64 digits and
    // the empty string can only mean failure.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace text
