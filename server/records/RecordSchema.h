#pragma once

// The members each kind of record must and may have.

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

// The four records of the wire format (docs/wire-format.md), checked member
// by member before anything of a report is kept: every member of its kind
// present once, with its JSON type, no other member, and every text within
// its bound. What fails gets one short plain reason, which the intake sends
// back with 400.
namespace records {

enum class RecordType { kError, kCrash, kKillSelf, kFile };

// "error", "crash", "kill-self", "file".
std::string_view RecordTypeName(RecordType type);

// Bounds of the texts, in bytes. The library bounds none of them itself;
// these are far above what an agent sends and far below what would hurt
// the store or a console page.
constexpr size_t kMaxShortText = 1024;             // names, addresses, versions, UUID, logfile
constexpr size_t kMaxDescription = 64 * 1024;      // crash_info, kill_info
constexpr size_t kMaxBacktrace = 1024 * 1024;      // backtrace_info
constexpr size_t kMaxErrorText = 2 * 1024 * 1024;  // an error's logdata (a log tail's Base64)
constexpr size_t kMaxFileData = 16 * 1024 * 1024;  // a file report's Base64 logdata

struct RecordCheck {
    bool ok = false;
    RecordType type = RecordType::kError;
    std::string reason;  // why not, when !ok: one line, hostile bytes escaped
};

RecordCheck CheckRecord(const rapidjson::Value& record);

// The kind the "type" member of a record names, checked or not; false when
// it names none (or the record is no object).
bool RecordTypeOf(const rapidjson::Value& record, RecordType& type);

}  // namespace records
