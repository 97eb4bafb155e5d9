#pragma once

#include <string>

// The payload key from a settings file in the format of report.conf
// ("payload_key = ..."): exactly 8 characters in 0x20..0x7E. The key itself
// never appears in error.
bool LoadPayloadKey(const std::string& confPath, std::string& key, std::string& error);
