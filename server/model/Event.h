#pragma once

// The event a report becomes, and its kinds.

#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// The kinds of report as operators name them. The wire has four records;
// an error record with error number 2 is a last-log report, a file record
// named "smaps" a memory map, every other file record a core dump.
enum class EventKind { kError, kLastLog, kCrash, kKillSelf, kCoreDump, kMemoryMap };

// "error", "last-log", "crash", "kill-self", "core-dump", "memory-map".
std::string_view EventKindName(EventKind kind);
bool ParseEventKind(std::string_view name, EventKind& kind);

// One received report, normalised. Every text in it came from an agent and
// is hostile: bound it, escape it, never interpret it.
struct Event {
    int64_t id = 0;          // assigned by the store
    int64_t receivedMs = 0;  // UTC, milliseconds since the epoch
    std::string peer;        // "address:port" of the connection
    EventKind kind = EventKind::kError;
    std::string app;            // program name; a file report's from its upload name
    std::string hostIp;         // identity IP as sent
    std::string hostUuid;       // machine UUID as sent, may be empty
    std::string clientVersion;  // as sent, may be empty
    bool hasCode = false;
    int64_t code = 0;         // error number or kill reason
    std::string title;        // one line for lists
    std::string fingerprint;  // lowercase hex SHA-256 of the grouping key
    int groupingVersion = 0;
    int64_t issueId = 0;     // assigned by the store
    std::string blobSha256;  // a file report's content, empty when none
    int64_t blobSize = 0;
    std::string fileName;        // a file report's "logfile" as sent
    std::string record;          // the record as sent, compact JSON; a file
                                 // report's "logdata" replaced by "blob_sha256"
    int64_t bodySize = 0;        // bytes of the request body
    std::string analysis;        // JSON object from the analysis, or empty
    std::string analysisStatus;  // "", "pending", "done" or "failed: <reason>"
    int64_t linkedEventId = 0;   // a crash report and a core dump of one fault
};

}  // namespace model
