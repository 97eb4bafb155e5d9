#include "LatencyHistogram.h"

#include <algorithm>

namespace metrics {

LatencyHistogram::LatencyHistogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(new std::atomic<uint64_t>[m_bounds.size() + 1])
{
    for (double bound : m_bounds) {
        m_boundsNs.push_back(static_cast<int64_t>(bound * 1e9));
    }
    for (size_t i = 0; i <= m_bounds.size(); ++i) {
        m_counts[i].store(0, std::memory_order_relaxed);
    }
}

void LatencyHistogram::Observe(std::chrono::nanoseconds elapsed)
{
    const int64_t ns = std::max<int64_t>(0, elapsed.count());
    // A bucket holds what is at most its bound, as the exposition's "le" says.
    const size_t bucket = static_cast<size_t>(
        std::lower_bound(m_boundsNs.begin(), m_boundsNs.end(), ns) - m_boundsNs.begin());
    m_counts[bucket].fetch_add(1, std::memory_order_relaxed);
    m_sumNs.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot LatencyHistogram::Snapshot() const
{
    HistogramSnapshot snapshot;
    snapshot.bounds = m_bounds;
    for (size_t i = 0; i <= m_bounds.size(); ++i) {
        const uint64_t count = m_counts[i].load(std::memory_order_relaxed);
        snapshot.counts.push_back(count);
        snapshot.count += count;
    }
    snapshot.sumSeconds = static_cast<double>(m_sumNs.load(std::memory_order_relaxed)) / 1e9;
    return snapshot;
}

std::vector<double> StoreLatencyBounds()
{
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace metrics
