/*
 * Counts accepted and refused reports under one mutex, both as totals and in a ring of one-minute
 * slots. Slots are reused lazily: a write clears an outdated one, and Take reports it as zero
 * without touching it, so no timer is needed.
 */
#include "ServerActivity.h"

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr size_t kMaxReasons = 64;  // beyond, new reasons count as "other"

}  // namespace

ServerActivity::ServerActivity(int64_t startedMs) : m_startedMs(startedMs) {}

// The caller must hold m_mutex, also while it uses the returned pointer. At 125000 ms the minute
// starts at 120000 and uses slot 2; an hour later minute 62 lands on slot 2 again and resets it.
ServerActivity::Minute* ServerActivity::MinuteOf(int64_t nowMs)
{
    const int64_t start = nowMs - nowMs % kMinuteMs;
    Minute& minute = m_ring[(start / kMinuteMs) % kMinutes];
    if (minute.startMs > start) {
        return nullptr;  // the clock went back: a newer minute holds the slot
    }
    if (minute.startMs != start) {
        minute = Minute{start, 0, 0};
    }
    return &minute;
}

void ServerActivity::Accepted(int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_accepted;
    if (Minute* minute = MinuteOf(nowMs)) {
        ++minute->accepted;
    }
}

void ServerActivity::Refused(int status, const std::string& reason, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Minute* minute = MinuteOf(nowMs)) {
        ++minute->refused;
    }
    std::string key = std::to_string(status);
    if (!reason.empty()) {
        key += " " + reason;
    }
    // Known keys keep counting once the map is full. The "other" keys, one per status, may still
    // be added beyond the limit.
    if (m_refusals.size() >= kMaxReasons && m_refusals.count(key) == 0) {
        key = std::to_string(status) + " other";
    }
    ++m_refusals[key];
}

ServerActivity::Snapshot ServerActivity::Take(int64_t nowMs) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Snapshot snapshot;
    snapshot.startedMs = m_startedMs;
    snapshot.accepted = m_accepted;
    snapshot.refusals = m_refusals;
    const int64_t current = nowMs - nowMs % kMinuteMs;
    for (int i = kMinutes - 1; i >= 0; --i) {
        const int64_t start = current - i * kMinuteMs;
        const Minute& slot = m_ring[(start / kMinuteMs) % kMinutes];
        snapshot.minutes.push_back(slot.startMs == start ? slot : Minute{start, 0, 0});
    }
    return snapshot;
}
