/*
 * Checks the hex, Base64 and zlib codecs from two sides. The input is first taken as encoded text,
 * which may be refused, and then as plain bytes, which must survive encoding and decoding
 * unchanged. The entry point uses one byte to pick the codec, so each input exercises a single
 * one.
 */
#include <cctype>
#include <cstdint>
#include <string>

#include "Encoding.h"
#include "FuzzCheck.h"
#include "Zlib.h"

namespace {

// Inflated output beyond this is refused; kept small so that a zlib bomb
// among the inputs costs little.
constexpr size_t kInflateBound = 1 << 20;

std::string Lowercase(std::string text)
{
    for (char& c : text) {
        // The cast matters: std::tolower is undefined for the negative values a plain char may
        // have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void CheckHex(const std::string& input)
{
    // A marker text, so that a refusing decoder that has written something is noticed.
    std::string decoded = "untouched";
    if (codec::FromHex(input, decoded)) {
        FuzzCheck(input.size() % 2 == 0 && decoded.size() == input.size() / 2,
                  "hex gives one byte for two digits");
        // The encoder writes lowercase here while uppercase digits may be accepted, so the input
        // is lowered first: "4A" decodes to one byte and comes back as "4a".
        FuzzCheck(codec::ToHex(decoded, false) == Lowercase(input),
                  "accepted hex encodes back to itself");
    } else {
        FuzzCheck(decoded == "untouched", "refused hex leaves the output alone");
    }
    std::string back;
    FuzzCheck(codec::FromHex(codec::ToHex(input, false), back) && back == input,
              "any bytes survive hex");
}

void CheckBase64(const std::string& input)
{
    std::string decoded;
    if (codec::FromBase64(input, decoded)) {
        const std::string encoded = codec::ToBase64(decoded);
        std::string again;
        // Compares the decoded bytes, not the texts, so an accepted input need not be spelled the
        // way the encoder would write it.
        FuzzCheck(codec::FromBase64(encoded, again) && again == decoded,
                  "accepted Base64 decodes stably");
        FuzzCheck(decoded.size() <= input.size(), "Base64 never decodes to more than it is");
    }
    const std::string encoded = codec::ToBase64(input);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    FuzzCheck(encoded.size() == (input.size() + 2) / 3 * 4, "padded Base64 length");
    std::string back;
    FuzzCheck(codec::FromBase64(encoded, back) && back == input, "any bytes survive Base64");
}

void CheckZlib(const std::string& input)
{
    std::string inflated = "untouched";
    if (codec::ZlibInflate(input, inflated, kInflateBound)) {
        FuzzCheck(inflated.size() <= kInflateBound, "inflated output keeps to the bound");
    } else {
        FuzzCheck(inflated == "untouched", "a refused stream leaves the output alone");
    }
    const std::string stream = codec::ZlibCompress(input);
    FuzzCheck(!stream.empty(), "compression of any bytes succeeds");
    std::string back;
    // The bound is inclusive: 10 bytes must inflate with a bound of 10 and, below, be refused with
    // 9.
    FuzzCheck(codec::ZlibInflate(stream, back, input.size()) && back == input,
              "any bytes survive zlib, with the exact bound");
    // For an empty input, size() - 1 would wrap round to the largest size_t and bound nothing.
    if (!input.empty()) {
        FuzzCheck(!codec::ZlibInflate(stream, back, input.size() - 1),
                  "one byte less of bound is refused");
    }
}

}  // namespace

// The first byte chooses the decoder that gets the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no codec to choose, and size - 1 below would wrap.
    if (size == 0) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            CheckHex(input);
            break;
        case 1:
            CheckBase64(input);
            break;
        default:
            CheckZlib(input);
            break;
    }
    return 0;
}
