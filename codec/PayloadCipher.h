// The payload cipher of docs/wire-format.md, for the agent that seals and the server that opens.
#pragma once

#include <string>

namespace codec {

// The key must be exactly 8 characters in 0x20..0x7E. On false (a refused
// key, a failure of the random source), cipher is untouched.
bool SealPayload(const std::string& key, const std::string& plain, std::string& cipher);
// The inverse, with the tag checked. On false, plain is untouched.
bool OpenPayload(const std::string& key, const std::string& cipher, std::string& plain);

}  // namespace codec
