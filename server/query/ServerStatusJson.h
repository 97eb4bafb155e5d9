#pragma once

#include <cstdint>
#include <string>

#include "IntakeCounters.h"
#include "Store.h"

// The console's server page: what the store holds, how it is bounded, and
// what the agents' listener received and refused.
namespace query {

// {"now":...,"store":{...},"retention":{...} or null,"intake":{...} or null}.
// retention null: not known to this process (a console that prunes
// nothing); intake null: it serves no agents.
std::string ServerStatusJson(const store::StoreStats& stats, const store::PrunePolicy* retention,
                             const intake::IntakeSnapshot* intake, int64_t nowMs);

}  // namespace query
