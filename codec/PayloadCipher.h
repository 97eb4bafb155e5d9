// The payload cipher of docs/wire-format.md, for the agent that seals and the server that opens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codec {

// The key must be exactly 8 characters in 0x20..0x7E. On false (a refused
// key, a failure of the random source), cipher is untouched.
bool SealPayload(std::string_view key, const std::string& plain, std::string& cipher);
// The inverse, with the tag checked. On false, plain is untouched.
bool OpenPayload(std::string_view key, const std::string& cipher, std::string& plain);
// The same over the cipher text's own memory, for one too large to hold
// twice: on true the plain text is the plainSize bytes at plainOffset. On
// false what would have been the plain text is wiped.
bool OpenPayloadInPlace(std::string_view key, char* cipher, size_t size, size_t& plainOffset,
                        size_t& plainSize);

// The last few keys derived are kept, each as its AES key beside the SHA-256
// of its text (never the text), in locked memory left out of core dumps.
// This wipes them; the next use derives again.
void ForgetPayloadKeys();

}  // namespace codec
