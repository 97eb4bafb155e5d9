#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MetricsRegistry.h"
#include "Store.h"

// Prunes a store while it serves: once at start, then at every interval,
// in the store's small transactions, so that new reports wait only briefly.
// After each pass it measures the store (its database and blobs), for
// /metrics: a scrape never waits on the store.
class StorePruner {
public:
    using Report = std::function<void(const PruneResult& result, const std::string& error)>;

    StorePruner(Store& store, PrunePolicy policy, std::chrono::milliseconds interval,
                Report report);
    ~StorePruner();
    StorePruner(const StorePruner&) = delete;
    StorePruner& operator=(const StorePruner&) = delete;

    // The store's bytes as last measured on /metrics. While the pruner lives.
    void ReportTo(MetricsRegistry& registry);

private:
    void Loop();

    Store& m_store;
    const PrunePolicy m_policy;
    const std::chrono::milliseconds m_interval;
    const Report m_report;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<int64_t> m_storeBytes{-1};  // -1: not measured yet
    std::thread m_thread;
    // Last, so that it leaves the registry before anything it reads goes.
    MetricsRegistration m_registration;
};
