/*
 * Maps report kinds to their names and back through one table, so a new kind needs one entry for
 * both directions to know it.
 */
#include "Event.h"

namespace model {

namespace {

struct KindName {
    EventKind kind;
    std::string_view name;
};

constexpr KindName kKindNames[] = {
    {EventKind::kError, "error"},        {EventKind::kLastLog, "last-log"},
    {EventKind::kCrash, "crash"},        {EventKind::kKillSelf, "kill-self"},
    {EventKind::kCoreDump, "core-dump"}, {EventKind::kMemoryMap, "memory-map"},
};

}  // namespace

std::string_view EventKindName(EventKind kind)
{
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    // Reached for a kind without a table entry; this name does not parse back.
    return "unknown";
}

bool ParseEventKind(std::string_view name, EventKind& kind)
{
    for (const KindName& entry : kKindNames) {
        if (entry.name == name) {
            kind = entry.kind;
            return true;
        }
    }
    // kind keeps the caller's value here.
    return false;
}

}  // namespace model
