#include "Encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace codec {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 0..63 for alphabet characters, -1 otherwise.
std::array<int8_t, 256> MakeBase64Values()
{
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
}

// The two digits of every byte value, so that a byte costs one look-up and
// one two-byte store.
using DigitPairs = std::array<char, 512>;

DigitPairs MakeDigitPairs(const char* digits)
{
    DigitPairs pairs{};
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 0x0F];
    }
    return pairs;
}

// Writes the bytes of hex over its own first half; false at the first
// character that is not a hex digit.
bool DecodeHexOver(char* hex, size_t size)
{
    for (size_t i = 0; i + 1 < size; i += 2) {
        const int high = HexValue(static_cast<unsigned char>(hex[i]));
        const int low = HexValue(static_cast<unsigned char>(hex[i + 1]));
        if (high < 0 || low < 0) {
            return false;
        }
        hex[i / 2] = static_cast<char>((high << 4) | low);
    }
    return true;
}

}  // namespace

void AppendHex(std::string& out, std::string_view bytes, bool upperCase)
{
    static const DigitPairs kLower = MakeDigitPairs(kHexDigits);
    static const DigitPairs kUpper = MakeDigitPairs(kUpperHexDigits);
    const DigitPairs& pairs = upperCase ? kUpper : kLower;
    const size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* dst = &out[start];
    for (const char byte : bytes) {
        std::memcpy(dst, &pairs[2 * static_cast<unsigned char>(byte)], 2);
        dst += 2;
    }
}

std::string ToHex(std::string_view bytes, bool upperCase)
{
    std::string hex;
    AppendHex(hex, bytes, upperCase);
    return hex;
}

bool FromHex(std::string_view hex, std::string& out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    std::string bytes(hex.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexValue(static_cast<unsigned char>(hex[2 * i]));
        const int low = HexValue(static_cast<unsigned char>(hex[2 * i + 1]));
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<char>((high << 4) | low);
    }
    out.swap(bytes);
    return true;
}

bool FromHexInPlace(char* hex, size_t size)
{
    return size % 2 == 0 && DecodeHexOver(hex, size);
}

std::string ToBase64(std::string_view bytes)
{
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    char* dst = &text[0];
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *dst++ = kBase64Alphabet[(v >> 18) & 0x3F];
        *dst++ = kBase64Alphabet[(v >> 12) & 0x3F];
        *dst++ = kBase64Alphabet[(v >> 6) & 0x3F];
        *dst++ = kBase64Alphabet[v & 0x3F];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{src[i + 1]} << 8;
        }
        *dst++ = kBase64Alphabet[(v >> 18) & 0x3F];
        *dst++ = kBase64Alphabet[(v >> 12) & 0x3F];
        if (rest == 2) {
            *dst = kBase64Alphabet[(v >> 6) & 0x3F];
        }
    }
    return text;
}

bool AppendFromBase64(std::string_view text, bool last, std::string& out)
{
    static const std::array<int8_t, 256> kValues = MakeBase64Values();
    if (text.size() % 4 != 0) {
        return false;
    }
    const size_t start = out.size();
    out.reserve(start + text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool final = last && i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && final && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0 || kValues[c] < 0) {
                out.resize(start);
                return false;
            }
            v[k] = kValues[c];
        }
        const uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                              (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(static_cast<char>(word >> 16));
        if (padding < 2) {
            out.push_back(static_cast<char>((word >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(word & 0xFF));
        }
    }
    return true;
}

bool FromBase64(std::string_view text, std::string& out)
{
    std::string bytes;
    if (!AppendFromBase64(text, true, bytes)) {
        return false;
    }
    out.swap(bytes);
    return true;
}

}  // namespace codec
