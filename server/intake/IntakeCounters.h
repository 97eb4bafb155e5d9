#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the intake has received and refused since the server started, for
// the console's server page. Safe from every thread; each call is a few
// counter updates under one mutex.
struct IntakeSnapshot {
    int64_t startedMs = 0;  // UTC
    uint64_t received = 0;  // requests that reached the intake or the HTTP layer's checks
    uint64_t accepted = 0;  // answered 200
    std::map<int, uint64_t> refusedByStatus;
    std::map<std::string, uint64_t> refusedByReason;  // short reason names, e.g. "bad-hex"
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
    void Accepted();
    // reason: a short name (lowercase, with dashes), not the hostile text.
    void Refused(int status, const std::string& reason);

    IntakeSnapshot Snapshot() const;

private:
    IntakeSnapshot::Minute& CurrentMinute(int64_t nowMs);

    mutable std::mutex m_mutex;
    IntakeSnapshot m_counts;
};

// Milliseconds since the epoch, UTC.
int64_t NowMs();
