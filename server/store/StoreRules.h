#pragma once

// Buckets, page bounds and keys both backends keep alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Event.h"
#include "Store.h"

namespace store {

// What both backends keep alike: the hour and day buckets, the bound of a
// page, the pruning steps, the grace of new content, and the key of a host.

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int kMaxPage = 1000;
// Rows removed per transaction while pruning, so that the writer of new
// reports waits only briefly.
constexpr int64_t kPruneChunk = 2000;
// A blob written this recently may belong to a report not yet committed.
constexpr int64_t kBlobGraceMs = 15 * 60 * 1000;

// The start of the bucket of unit that holds ms (ms may be negative).
int64_t FloorTo(int64_t ms, int64_t unit);

// A page's size within 1..kMaxPage.
int64_t Bounded(int limit);

// The UUID, or "ip:" + IP when the agent sent none.
std::string HostKeyOf(const model::Event& event);
// The same key as two parts that join to it, to hash or compare it
// without making the string.
struct HostKeyParts {
    std::string_view prefix;
    std::string_view rest;
};
HostKeyParts HostKeyPartsOf(const model::Event& event);

// The ORDER BY of a host list, from the filter's sort (a known name, else
// the default) and direction; ties by key. Never the caller's text.
std::string HostOrderSql(const HostListFilter& filter);
// The filter's text as the lists compare it: ASCII letters lowered.
std::string HostNeedle(const HostListFilter& filter);

}  // namespace store
