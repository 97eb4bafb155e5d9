#pragma once

#include <cstddef>
#include <string>

// {"version":1,"data":<data>}, compact. On false, envelope is untouched.
bool BuildPostEnvelope(const std::string& data, std::string& envelope);

// The same envelope for the hex text of cipher (toHex): the bytes of
// BuildPostEnvelope(toHex(cipher)), with the hex text copied once (hex digits
// of either case need no escaping). cipher is taken by value to be released
// as soon as its hex text exists.
bool BuildHexEnvelope(std::string cipher, std::string& envelope);

// The length of an envelope whose data, which needs no escaping, is
// dataLength bytes long.
size_t EnvelopeLength(size_t dataLength);

// Whether text stands in a JSON string as it is: printable ASCII without a
// quote or backslash. A host's Base64 may hold line breaks, which need
// escaping.
bool IsPlainJsonText(const std::string& text);
