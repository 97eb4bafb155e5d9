/*
 * Counts requests in running totals and in per-minute buckets, and hands out copies of both. The
 * counting calls and the snapshot take the same mutex, and the bucket lookup relies on its caller
 * holding it already. A bucket is made when a request is received or refused in a minute that has
 * none yet, so a quiet minute leaves a gap in the list.
 */
#include "IntakeCounters.h"

#include <chrono>

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr size_t kMinutesKept = 60;

}  // namespace

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

IntakeCounters::IntakeCounters()
{
    m_counts.startedMs = NowMs();
}

IntakeSnapshot::Minute& IntakeCounters::CurrentMinute(int64_t nowMs)
{
    // Rounds down to the start of the minute: 125000 - 5000 = 120000.
    const int64_t start = nowMs - nowMs % kMinuteMs;
    std::vector<IntakeSnapshot::Minute>& minutes = m_counts.lastMinutes;
    if (minutes.empty() || minutes.back().startMs != start) {
        minutes.push_back({start, 0, 0});
        if (minutes.size() > kMinutesKept) {
            minutes.erase(minutes.begin());
        }
    }
    return minutes.back();
}

void IntakeCounters::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.received;
    ++CurrentMinute(NowMs()).received;
}

void IntakeCounters::Accepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.accepted;
}

void IntakeCounters::Refused(int status, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.refusedByStatus[status];
    ++m_counts.refusedByReason[reason];
    ++CurrentMinute(NowMs()).refused;
}

IntakeSnapshot IntakeCounters::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    IntakeSnapshot snapshot = m_counts;
    // Minutes without traffic are not kept; the snapshot leaves out those
    // that ended more than an hour ago.
    const int64_t now = NowMs();
    std::vector<IntakeSnapshot::Minute> recent;
    for (const IntakeSnapshot::Minute& minute : snapshot.lastMinutes) {
        // Compares the minute's start, not its end: with now = 3725000 the limit is 125000, so the
        // bucket of 120000 is left out and that of 180000 stays.
        if (minute.startMs > now - static_cast<int64_t>(kMinutesKept) * kMinuteMs) {
            recent.push_back(minute);
        }
    }
    snapshot.lastMinutes = std::move(recent);
    return snapshot;
}
