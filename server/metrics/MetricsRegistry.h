#pragma once

// The collectors and health checks behind /metrics and /healthz.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "PrometheusText.h"

namespace metrics {

class MetricsRegistry;

// Keeps a collector or a health check in its registry while it lives: a
// part holds one as its last member, so that it leaves the registry before
// anything the collector reads goes away.
class MetricsRegistration {
public:
    MetricsRegistration() = default;
    MetricsRegistration(MetricsRegistry* registry, uint64_t id) : m_registry(registry), m_id(id) {}
    ~MetricsRegistration() { Reset(); }
    MetricsRegistration(MetricsRegistration&& other) noexcept;
    MetricsRegistration& operator=(MetricsRegistration&& other) noexcept;
    MetricsRegistration(const MetricsRegistration&) = delete;
    MetricsRegistration& operator=(const MetricsRegistration&) = delete;

    void Reset();

private:
    MetricsRegistry* m_registry = nullptr;
    uint64_t m_id = 0;
};

// What a server says about itself on /metrics and /healthz. Each part keeps
// its own figures (atomics on its hot path) and registers what reads them:
// a collector, called for each scrape, writes the part's families; a health
// check says whether the part can take reports now, and if not why, in one
// line. Both run under the registry's lock, on the scraping thread: they
// must be quick and must not wait on the store. The registry outlives every
// registration it hands out: declare it before the parts.
class MetricsRegistry {
public:
    using Collector = std::function<void(PrometheusText& text)>;
    using HealthCheck = std::function<bool(std::string& why)>;

    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    [[nodiscard]] MetricsRegistration AddCollector(Collector collector);
    [[nodiscard]] MetricsRegistration AddHealthCheck(HealthCheck check);

    // Every collector's families, in the order they were added.
    std::string Exposition() const;
    // True when every check passes; otherwise the first failing check's why.
    bool Healthy(std::string& why) const;

private:
    friend class MetricsRegistration;
    void Remove(uint64_t id);

    mutable std::mutex m_mutex;
    uint64_t m_nextId = 1;
    std::map<uint64_t, Collector> m_collectors;  // ids ascend as they are added
    std::map<uint64_t, HealthCheck> m_checks;
};

}  // namespace metrics
