#include "StoreRules.h"

#include <algorithm>

namespace store {

int64_t FloorTo(int64_t ms, int64_t unit)
{
    const int64_t rest = ms % unit;
    return rest < 0 ? ms - rest - unit : ms - rest;
}

int64_t Bounded(int limit)
{
    return std::max(1, std::min(limit, kMaxPage));
}

HostKeyParts HostKeyPartsOf(const model::Event& event)
{
    if (event.hostUuid.empty()) {
        return {"ip:", event.hostIp};
    }
    return {event.hostUuid, std::string_view()};
}

std::string HostKeyOf(const model::Event& event)
{
    const HostKeyParts parts = HostKeyPartsOf(event);
    std::string key;
    key.reserve(parts.prefix.size() + parts.rest.size());
    return key.append(parts.prefix).append(parts.rest);
}

}  // namespace store
