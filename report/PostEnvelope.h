#pragma once

#include <string>

// {"version":1,"data":<data>}, compact. On false, envelope is untouched.
bool BuildPostEnvelope(const std::string& data, std::string& envelope);

// The same envelope for the hex text of cipher, with the hex written once,
// straight into the envelope: the bytes of BuildPostEnvelope(toHex(cipher)).
bool BuildHexEnvelope(const std::string& cipher, std::string& envelope);

// The length BuildHexEnvelope gives for a cipher text of cipherLength bytes.
size_t HexEnvelopeLength(size_t cipherLength);
