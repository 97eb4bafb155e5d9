#include "IntakeCounters.h"

#include <chrono>

namespace intake {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr size_t kMinutesKept = 60;

void Increment(std::map<std::string, uint64_t, std::less<>>& counts, std::string_view name)
{
    const auto found = counts.find(name);
    if (found != counts.end()) {
        ++found->second;
        return;
    }
    counts.emplace(std::string(name), 1);
}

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

void IntakeCounters::Accepted(std::string_view kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.accepted;
    Increment(m_counts.acceptedByKind, kind);
}

void IntakeCounters::Refused(int status, std::string_view reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.refusedByStatus[status];
    Increment(m_counts.refusedByReason, reason);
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

void IntakeCounters::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddCollector([this](metrics::PrometheusText& text) {
        IntakeSnapshot counts;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            counts.received = m_counts.received;
            counts.acceptedByKind = m_counts.acceptedByKind;
            counts.refusedByReason = m_counts.refusedByReason;
        }
        text.Family("vexil_reports_received_total", "counter",
                    "Requests that reached the intake or the HTTP layer's checks.");
        text.Sample("vexil_reports_received_total", {}, static_cast<double>(counts.received));
        text.Family("vexil_reports_accepted_total", "counter",
                    "Reports kept durably and answered 200, by kind.");
        for (const auto& entry : counts.acceptedByKind) {
            text.Sample("vexil_reports_accepted_total", {{"kind", entry.first}},
                        static_cast<double>(entry.second));
        }
        text.Family("vexil_reports_refused_total", "counter",
                    "Requests refused, by the server's reason.");
        for (const auto& entry : counts.refusedByReason) {
            text.Sample("vexil_reports_refused_total", {{"reason", entry.first}},
                        static_cast<double>(entry.second));
        }
    });
}

}  // namespace intake
