#pragma once

// The journal's and the operator's line for a kept report, and its file's name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "RecordSchema.h"

namespace ingest {

// The journal's name of a kind: "error", "crash", "killself", "file".
std::string_view JournalKindName(records::RecordType type);

// The journal line: time received, peer, body size, kind, and the record as
// sent; a file report's "logdata" is replaced by "saved_file" and
// "saved_size" where it stood.
std::string JournalLine(const std::string& received, const std::string& peer, size_t bodySize,
                        const rapidjson::Value& record, records::RecordType type,
                        const std::string& savedFile, size_t savedSize);

// The operator's line for a kept report (control bytes not yet escaped).
std::string HumanLine(const std::string& received, const std::string& peer, size_t bodySize,
                      const rapidjson::Value& record, records::RecordType type,
                      const std::string& savedFile, size_t savedSize);

// The file name a file report's content is kept under: the time received
// (UTC, to the millisecond), the sender's identity IP, the upload name (for
// a core dump it begins with the program's name), all made safe.
std::string SavedFileName(int64_t receivedMs, const rapidjson::Value& record);

// A time in UTC as 2024-05-01T12:00:00.123Z.
std::string UtcTimestamp(int64_t ms);

// "10.0.0.1:4000" -> "10.0.0.1", "[::1]:4000" -> "::1".
std::string AddressOfPeer(const std::string& peer);

}  // namespace ingest
