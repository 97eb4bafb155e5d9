// A checked record made into the event that is stored and shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "Event.h"
#include "RecordSchema.h"

// A checked record becomes the event operators look at: one kind of six,
// the host values under one name whatever the record calls them, a title,
// and the record itself as it is kept. Every text of the event is valid
// UTF-8 (an invalid byte becomes U+FFFD), so both stores and every
// rendering can take it as it is.
namespace records {

// What the intake knows of a report besides its record.
struct Arrival {
    int64_t receivedMs = 0;
    std::string peer;
    int64_t bodySize = 0;
    // A file report's content as the caller keeps it (hex SHA-256 and size);
    // the kept record names it where "logdata" stood.
    std::string blobSha256;
    int64_t blobSize = 0;
    // The content's first bytes (up to kContentHead): a memory map names its
    // program there, as the record cannot ("app_name" is fixed for every
    // file report).
    std::string contentHead;
};

constexpr size_t kContentHead = 4096;

constexpr size_t kMaxTitle = 200;     // bytes of Event::title
constexpr size_t kMaxIdentity = 255;  // bytes of app, host IP, UUID, client version

// Fills event from a record and its CheckRecord; false with the check's
// reason when the check refused it. Ids, fingerprint and grouping are left
// as they are.
bool NormaliseRecord(const rapidjson::Value& record, const RecordCheck& check,
                     const Arrival& arrival, model::Event& event, std::string& reason);

// The program name in a core dump's upload name "<app>_b<time>_g<commit>_<file>"
// (parts of the build tag may be missing) or "<app>_<file>"; empty when
// the name holds none.
std::string AppFromUploadName(std::string_view uploadName);

// The program a memory map's text belongs to: the file name of the first
// region mapped from a file (the executable, mapped lowest); empty when
// the head names no file.
std::string ProgramOfMemoryMap(std::string_view mapHead);

// A crash or kill-self description without the host's system information
// that the library appends after one blank (it begins with "Linux ").
std::string_view WithoutSystemInformation(std::string_view description);

}  // namespace records
