#pragma once

// Durations counted into fixed buckets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace metrics {

// How long something took, counted into fixed buckets. Observe is a few
// relaxed atomic additions, safe from any thread; a snapshot read while
// others observe may be off by the observations in flight, never torn.
struct HistogramSnapshot {
    std::vector<double> bounds;    // upper bounds in seconds, ascending; +Inf is implied
    std::vector<uint64_t> counts;  // per bucket, not cumulative; bounds.size() + 1
    double sumSeconds = 0;
    uint64_t count = 0;
};

class LatencyHistogram {
public:
    // bounds: upper bounds in seconds, ascending.
    explicit LatencyHistogram(std::vector<double> bounds);
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    void Observe(std::chrono::nanoseconds elapsed);
    HistogramSnapshot Snapshot() const;

private:
    const std::vector<double> m_bounds;
    std::vector<int64_t> m_boundsNs;
    std::unique_ptr<std::atomic<uint64_t>[]> m_counts;  // m_bounds.size() + 1
    std::atomic<uint64_t> m_sumNs{0};
};

// From half a millisecond to ten seconds: a commit or a sync of the store.
std::vector<double> StoreLatencyBounds();

}  // namespace metrics
