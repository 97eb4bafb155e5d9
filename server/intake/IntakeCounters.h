#pragma once

// What the intake received and refused since the server started.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "MetricsRegistry.h"

namespace intake {

// What the intake has received and refused since the server started, for
// the console's server page and /metrics. Safe from every thread; each call
// is a few counter updates under one mutex.
struct IntakeSnapshot {
    int64_t startedMs = 0;  // UTC
    uint64_t received = 0;  // requests that reached the intake or the HTTP layer's checks
    uint64_t accepted = 0;  // answered 200
    std::map<std::string, uint64_t, std::less<>> acceptedByKind;  // "error", "core-dump", ...
    std::map<int, uint64_t> refusedByStatus;
    std::map<std::string, uint64_t, std::less<>> refusedByReason;  // short names, e.g. "bad-hex"
    struct Minute {
        int64_t startMs = 0;  // the minute's start, UTC
        uint64_t received = 0;
        uint64_t refused = 0;
    };
    std::vector<Minute> lastMinutes;  // oldest first, the current minute last; at most 60
};

class IntakeCounters {
public:
    IntakeCounters();

    void Received();
    // kind and reason: short names of the program's own (lowercase, with
    // dashes), never the agents' text.
    void Accepted(std::string_view kind);
    void Refused(int status, std::string_view reason);

    IntakeSnapshot Snapshot() const;

    // Received, accepted by kind and refused by reason on /metrics, while
    // the counters live.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    IntakeSnapshot::Minute& CurrentMinute(int64_t nowMs);

    mutable std::mutex m_mutex;
    IntakeSnapshot m_counts;
    // Last, so that it leaves the registry before the counts go.
    metrics::MetricsRegistration m_registration;
};

// Milliseconds since the epoch, UTC.
int64_t NowMs();

}  // namespace intake
