/*
 * Reads a journal line by line and appends its reports to a store. Each line is parsed, its file
 * content is moved to the blob store, the record is checked and normalised, then grouped, compared
 * with what the store holds, and queued in a batch. A line that cannot be used is counted and
 * passed over, while a failing store ends the run. Batches appended before such an end are not
 * undone; a later run finds them by comparison.
 */
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "CommandTable.h"
#include "Commands.h"
#include "GroupEvent.h"
#include "NormaliseRecord.h"
#include "StoreLocation.h"

namespace cli {

namespace {

// Events gathered for one Append, which also bounds how many are held in memory.
constexpr size_t kBatch = 1000;

// "2024-05-01T12:00:00.123Z" -> milliseconds since the epoch.
bool ParseUtc(const std::string& text, int64_t& ms)
{
    struct tm parts = {};
    int millis = 0;
    char zone = 0;
    // All eight fields must be read, so a time without a fraction, such as "2024-05-01T12:00:00Z",
    // is refused, and so is an offset in place of the "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis,
                    &zone) != 8 ||
        zone != 'Z') {
        return false;
    }
    // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm
    // reads the fields as UTC, whatever the local time zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const time_t seconds = ::timegm(&parts);
    if (seconds == static_cast<time_t>(-1)) {
        return false;
    }
    // For 2024-05-01T12:00:00.123Z, 1714564800 seconds become 1714564800123.
    ms = static_cast<int64_t>(seconds) * 1000 + millis;
    return true;
}

// ok tells whether the file could be opened, which sets an empty file apart from one that is not
// there.
std::string ReadWhole(const std::string& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A journal's file record names its content ("saved_file", "saved_size", or
// "blob_sha256") where "logdata" stood: that member becomes an empty
// "logdata" again, so the record passes the checks of its kind.
void RestoreFileRecord(rapidjson::Value& record, rapidjson::Document::AllocatorType& allocator,
                       std::string& savedFile, std::string& blobSha256)
{
    // Members go into a new object in their old order: {"saved_file":"/a/b","saved_size":12,"x":1}
    // becomes {"logdata":"","x":1}, with "/a/b" in savedFile. A record without these names comes
    // out unchanged.
    rapidjson::Value rebuilt(rapidjson::kObjectType);
    for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        if (name == "saved_file" || name == "blob_sha256") {
            if (member->value.IsString()) {
                (name == "saved_file" ? savedFile : blobSha256) = member->value.GetString();
            }
            rebuilt.AddMember("logdata", "", allocator);
            continue;
        }
        // Dropped because the size is taken from the content itself later on.
        if (name == "saved_size") {
            continue;
        }
        // AddMember moves name and value out of record, leaving nulls behind, so record must not
        // be used again until the assignment below. The allocator has to be that of the document
        // owning record.
        rebuilt.AddMember(member->name, member->value, allocator);
    }
    record = rebuilt;
}

// Blank lines count in lines alone. Of 10 lines with 1 blank, 2 skipped and 3 present, 4 are
// imported. missingFiles overlaps the others, since such an event goes on through the checks.
struct Figures {
    int64_t lines = 0;
    int64_t imported = 0;
    int64_t skipped = 0;
    int64_t missingFiles = 0;
    int64_t present = 0;  // in the store already: an import run again
};

// Whether the store holds this report already: an event of the same
// millisecond, peer, body size and record.
bool AlreadyStored(store::Store& store, const model::Event& event, std::string& error)
{
    // The window is one millisecond wide, which keeps the list to compare short.
    store::EventFilter filter;
    filter.sinceMs = event.receivedMs;
    filter.untilMs = event.receivedMs + 1;
    filter.limit = 1000;
    std::vector<model::Event> found;
    if (!store.ListEvents(filter, found, error)) {
        return false;
    }
    for (const model::Event& stored : found) {
        if (stored.peer == event.peer && stored.bodySize == event.bodySize &&
            stored.record == event.record) {
            return true;
        }
    }
    return false;
}

// An empty batch succeeds without a call to the store, which covers a journal whose last batch was
// just written. The batch is cleared even on failure, so a caller cannot retry with it and has to
// stop.
bool Flush(store::Store& store, std::vector<model::Event>& batch, std::string& error)
{
    if (batch.empty()) {
        return true;
    }
    const bool ok = store.Append(batch, error).stored();
    batch.clear();
    return ok;
}

}  // namespace

int RunImport(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = arguments;
    StoreLocation location;
    std::string error;
    const auto create = std::find(args.begin(), args.end(), "--create");
    // Worked out before the erase, which invalidates the iterator. --create is taken out first so
    // that the count below sees the journal's path alone.
    const bool mayCreate = create != args.end();
    if (mayCreate) {
        args.erase(create);
    }
    if (!TakeStoreArguments(args, location, error) || args.size() != 1) {
        // error is empty when just the number of operands is wrong; the usage line then says
        // enough.
        if (!error.empty()) {
            std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
        }
        PrintUsageLine("import", stderr);
        return kExitUsage;
    }
    store::StoreOptions options;
    if (!ResolveStore(location, options, error)) {
        std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
        return kExitUsage;
    }
    // The journal is opened before the store, so a wrong path does not leave a new store behind
    // with --create.
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vexil-report import: cannot read %s\n", args[0].c_str());
        return kExitFailed;
    }
    // A mistyped directory would otherwise become a new, empty store.
    if (!mayCreate && !StoreExists(options, error)) {
        std::fprintf(stderr, "vexil-report import: %s; --create makes a new one\n", error.c_str());
        return kExitFailed;
    }
    std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
        return kExitFailed;
    }

    Figures figures;
    std::vector<model::Event> batch;
    std::string line;
    while (std::getline(in, line)) {
        ++figures.lines;
        // Counts and reports, but cannot leave the loop itself: each call needs a continue after
        // it.
        const auto skip = [&](const std::string& why) {
            ++figures.skipped;
            std::fprintf(stderr, "vexil-report import: line %lld: %s\n",
                         static_cast<long long>(figures.lines), why.c_str());
        };
        // A blank line is no fault, but it has been counted already, so the line numbers in
        // messages match the journal.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        rapidjson::Document entry;
        // Parsing ends with the first complete value, and what follows it on the line is not
        // looked at. The tests below go from presence to type because RapidJSON asserts on a
        // missing member or a wrong type.
        entry.Parse<rapidjson::kParseStopWhenDoneFlag>(line.data(), line.size());
        if (entry.HasParseError() || !entry.IsObject() || !entry.HasMember("record") ||
            !entry["record"].IsObject() || !entry.HasMember("received") ||
            !entry["received"].IsString()) {
            skip("not a journal line");
            continue;
        }
        records::Arrival arrival;
        if (!ParseUtc(entry["received"].GetString(), arrival.receivedMs)) {
            skip("the time received is not a UTC time");
            continue;
        }
        // Peer and body size are optional: if absent or of another type, arrival keeps its
        // defaults.
        if (entry.HasMember("peer") && entry["peer"].IsString()) {
            arrival.peer = entry["peer"].GetString();
        }
        if (entry.HasMember("body_size") && entry["body_size"].IsInt64()) {
            arrival.bodySize = entry["body_size"].GetInt64();
        }
        rapidjson::Value& record = entry["record"];
        std::string savedFile;
        std::string blobSha256;
        RestoreFileRecord(record, entry.GetAllocator(), savedFile, blobSha256);
        if (!savedFile.empty()) {
            bool readable = false;
            // A relative path is resolved against the current directory, not the journal's.
            const std::string content = ReadWhole(savedFile, readable);
            if (!readable) {
                ++figures.missingFiles;
                std::fprintf(stderr,
                             "vexil-report import: line %lld: cannot read the content file %s; "
                             "the event is kept without it\n",
                             static_cast<long long>(figures.lines), savedFile.c_str());
            } else if (store->Blobs().Put(content, arrival.blobSha256, error) !=
                       store::BlobStore::PutResult::kStored) {
                std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
                return kExitFailed;
            } else {
                // substr stops at the end of shorter content, so the head may be the whole file.
                arrival.blobSize = static_cast<int64_t>(content.size());
                arrival.contentHead = content.substr(0, records::kContentHead);
            }
        } else if (!blobSha256.empty() && store->Blobs().Exists(blobSha256)) {
            // Here the content is in the store already, so it is read back just for its size and
            // head.
            arrival.blobSha256 = blobSha256;
            std::string content;
            if (store->Blobs().Read(blobSha256, content, error)) {
                arrival.blobSize = static_cast<int64_t>(content.size());
                arrival.contentHead = content.substr(0, records::kContentHead);
            }
        }
        model::Event event;
        std::string reason;
        // Runs after the content steps because arrival must already carry the blob's hash, size
        // and head.
        if (!records::NormaliseRecord(record, records::CheckRecord(record), arrival, event,
                                      reason)) {
            skip(reason);
            continue;
        }
        grouping::GroupEvent(event);
        if (AlreadyStored(*store, event, error)) {
            ++figures.present;
            continue;
        }
        batch.push_back(std::move(event));
        ++figures.imported;
        // With 2500 new events this flushes twice, and the call after the loop writes the last
        // 500.
        if (batch.size() >= kBatch && !Flush(*store, batch, error)) {
            std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
            return kExitFailed;
        }
    }
    if (!Flush(*store, batch, error)) {
        std::fprintf(stderr, "vexil-report import: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf(
        "imported %lld reports of %lld lines (%lld already stored, %lld skipped, %lld "
        "files missing)\n",
        static_cast<long long>(figures.imported), static_cast<long long>(figures.lines),
        static_cast<long long>(figures.present), static_cast<long long>(figures.skipped),
        static_cast<long long>(figures.missingFiles));
    // Reports already stored are no failure, so a repeated import can end with 0. A skipped line
    // or missing file gives 1 although the rest was imported.
    return figures.skipped == 0 && figures.missingFiles == 0 ? kExitOk : kExitFailed;
}

}  // namespace cli
