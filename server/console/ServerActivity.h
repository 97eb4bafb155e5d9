#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the agents' listener answered lately, for the console's server page:
// reports accepted per minute over the last hour, and refusals by status and
// reason since the start. Safe from any thread.
class ServerActivity {
public:
    static constexpr int kMinutes = 60;

    struct Minute {
        int64_t startMs = 0;
        int64_t accepted = 0;
        int64_t refused = 0;
    };
    struct Snapshot {
        int64_t startedMs = 0;
        int64_t accepted = 0;
        std::vector<Minute> minutes;                 // oldest first, kMinutes of them
        std::map<std::string, int64_t> refusals;  // "413 body too large" -> count
    };

    explicit ServerActivity(int64_t startedMs);

    void Accepted(int64_t nowMs);
    // reason: a short text of the server's own, not an agent's.
    void Refused(int status, const std::string& reason, int64_t nowMs);

    Snapshot Take(int64_t nowMs) const;

private:
    Minute* MinuteOf(int64_t nowMs);

    const int64_t m_startedMs;
    mutable std::mutex m_mutex;
    int64_t m_accepted = 0;
    Minute m_ring[kMinutes];
    std::map<std::string, int64_t> m_refusals;
};
