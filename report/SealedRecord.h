#pragma once

#include <string>

class JsonRecord;

// The record serialised, encrypted with the payload key and hex-encoded.
// On false, hex is untouched.
bool EncryptRecord(const JsonRecord& record, std::string& hex);
// The same with a payload key already read (ReportSettings::payloadKey).
bool EncryptRecordWithKey(const JsonRecord& record, const std::string& payloadKey,
                          std::string& hex);

// The record sealed into the body of a post: serialised, encrypted with the
// payload key, its hex text in the envelope. On false, envelope is untouched.
bool SealRecord(const JsonRecord& record, const std::string& payloadKey, std::string& envelope);
