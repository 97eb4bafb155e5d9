/*
 * Pure functions that turn times, page limits, events and host filters into the values the
 * backends store, compare and sort by.
 */
#include "StoreRules.h"

#include <algorithm>
#include <limits>

namespace store {

int64_t FloorTo(int64_t ms, int64_t unit)
{
    // The remainder takes the sign of ms, so a negative time needs one more unit down: for -1 and
    // unit 1000 the rest is -1, and -1 + 1 - 1000 gives -1000.
    const int64_t rest = ms % unit;
    if (rest >= 0) {
        return ms - rest;
    }
    // Below the lowest multiple of unit there is none to go down to (an
    // imported journal may say anything): the next one up, not a wrap.
    if (ms - rest < std::numeric_limits<int64_t>::min() + unit) {
        return ms - rest;
    }
    return ms - rest - unit;
}

int64_t Bounded(int limit)
{
    // A limit of 0 or below becomes 1, and 5000 becomes 1000.
    return std::max(1, std::min(limit, kMaxPage));
}

HostKeyParts HostKeyPartsOf(const model::Event& event)
{
    if (event.hostUuid.empty()) {
        return {"ip:", event.hostIp};
    }
    // Both views may point into the event's own strings, so the parts must not outlive it.
    return {event.hostUuid, std::string_view()};
}

std::string HostKeyOf(const model::Event& event)
{
    const HostKeyParts parts = HostKeyPartsOf(event);
    std::string key;
    key.reserve(parts.prefix.size() + parts.rest.size());
    return key.append(parts.prefix).append(parts.rest);
}

std::string HostOrderSql(const HostListFilter& filter)
{
    const std::string direction = filter.ascending ? " ASC" : " DESC";
    if (filter.sort == "first_seen") {
        // The key breaks ties in ascending order whichever direction is asked for.
        return "first_seen_ms" + direction + ", host_key";
    }
    if (filter.sort == "host") {
        return "host_key" + direction;
    }
    if (filter.sort == "ip") {
        return "last_ip" + direction + ", host_key";
    }
    return "last_seen_ms" + direction + ", host_key";
}

std::string HostNeedle(const HostListFilter& filter)
{
    std::string needle = filter.text;
    for (char& c : needle) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return needle;
}

}  // namespace store
