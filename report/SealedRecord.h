#pragma once

#include <string>

class JsonRecord;

// The record serialised, encrypted with the payload key and hex-encoded.
// On false, hex is untouched.
bool EncryptRecord(const JsonRecord& record, std::string& hex);

// The same, wrapped in the envelope: the body of a post. On false, envelope
// is untouched.
bool SealRecord(const JsonRecord& record, std::string& envelope);
