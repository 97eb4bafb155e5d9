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

std::string HostKeyOf(const model::Event& event)
{
    return event.hostUuid.empty() ? "ip:" + event.hostIp : event.hostUuid;
}

}  // namespace store
