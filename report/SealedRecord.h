#pragma once

#include <string>

class JsonRecord;

// The record serialised, encrypted with the payload key and hex-encoded.
// On false, hex is untouched.
bool EncryptRecord(const JsonRecord& record, std::string& hex);

// The record sealed into the body of a post: serialised, encrypted, its hex
// text in the envelope. On false, envelope is untouched.
bool SealRecord(const JsonRecord& record, std::string& envelope);

// The same for a serialised record, released as soon as it is encrypted.
bool SealPlainText(std::string plainText, std::string& envelope);
