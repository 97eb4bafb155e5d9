/*
 * Takes the input through the path of a record: parse, schema check, normalising into an event,
 * grouping. Text that is not JSON ends the run early. Otherwise the check's verdict must agree
 * with its reason and with the normaliser, and an accepted record must give bounded, printable
 * host values, a faithful kept copy and a fingerprint.
 */
#include <rapidjson/document.h>

#include <cstdint>
#include <string>

#include "Event.h"
#include "FuzzCheck.h"
#include "GroupEvent.h"
#include "HostileText.h"
#include "NormaliseRecord.h"
#include "RecordSchema.h"

namespace {

// Valid means that the repairing function finds nothing to change.
bool IsValidUtf8(const std::string& text)
{
    return text::ToValidUtf8(text) == text;
}

bool HasControlByte(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Input: a decrypted record as an agent (or anyone with the key) may send it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rapidjson::Document record;
    // The iterative parser keeps its state on the heap, so deeply nested input cannot exhaust the
    // call stack.
    record.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(data), size);
    if (record.HasParseError()) {
        return 0;
    }
    const records::RecordCheck check = records::CheckRecord(record);
    // Holds in both directions: neither a refusal without a reason nor a pass with one is
    // accepted.
    FuzzCheck(check.ok == check.reason.empty(), "a refusal has a reason, a pass none");
    FuzzCheck(
        !HasControlByte(check.reason) && IsValidUtf8(check.reason) && check.reason.size() < 400,
        "a reason is one short line");

    records::Arrival arrival;
    // Fixed arrival values, so that an input gives the same event on each replay; the hash only
    // has the length of a SHA-256 in hex.
    arrival.receivedMs = 1;
    arrival.blobSha256 = std::string(64, 'a');
    model::Event event;
    std::string reason;
    const bool normalised = records::NormaliseRecord(record, check, arrival, event, reason);
    FuzzCheck(normalised == check.ok, "what passes the check is normalised");
    if (!normalised) {
        return 0;
    }
    for (const std::string* text :
         {&event.app, &event.hostIp, &event.hostUuid, &event.clientVersion, &event.title}) {
        FuzzCheck(IsValidUtf8(*text) && !HasControlByte(*text), "a listed text is one clean line");
    }
    for (const std::string* text :
         {&event.app, &event.hostIp, &event.hostUuid, &event.clientVersion}) {
        FuzzCheck(text->size() <= records::kMaxIdentity, "a host value is bounded");
    }
    FuzzCheck(event.title.size() <= records::kMaxTitle, "a title is bounded");
    // Only the encoding is checked for these two; control bytes are not ruled out as they are for
    // the listed texts.
    FuzzCheck(IsValidUtf8(event.record) && IsValidUtf8(event.fileName), "kept texts are UTF-8");
    rapidjson::Document kept;
    kept.Parse(event.record.data(), event.record.size());
    // RapidJSON keeps members with duplicate names and counts each, so {"a":1,"a":2} has two and a
    // copy that merged them would be noticed.
    FuzzCheck(
        !kept.HasParseError() && kept.IsObject() && kept.MemberCount() == record.MemberCount(),
        "the kept record is the record, member for member");
    // Grouping comes last because it works on the event that the normaliser filled in.
    grouping::GroupEvent(event);
    FuzzCheck(event.fingerprint.size() == 64, "every event gets a fingerprint");
    return 0;
}
