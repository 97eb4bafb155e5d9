#pragma once

#include <string>

// The plain text encrypted with the deployment's payload key (raw cipher
// bytes). False without a usable key or when the cipher refuses; cipher is
// untouched then.
bool EncryptWithPayloadKey(const std::string& plainText, std::string& cipher);

// The same with a payload key already read (ReportSettings::payloadKey):
// a report reads its settings once.
bool EncryptWithKey(const std::string& key, const std::string& plainText, std::string& cipher);
