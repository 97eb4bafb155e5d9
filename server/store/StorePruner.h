#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Store.h"

// Prunes a store while it serves: once at start, then at every interval,
// in the store's small transactions, so that new reports wait only briefly.
class StorePruner {
public:
    using Report = std::function<void(const PruneResult& result, const std::string& error)>;

    StorePruner(Store& store, PrunePolicy policy, std::chrono::milliseconds interval,
                Report report);
    ~StorePruner();
    StorePruner(const StorePruner&) = delete;
    StorePruner& operator=(const StorePruner&) = delete;

private:
    void Loop();

    Store& m_store;
    const PrunePolicy m_policy;
    const std::chrono::milliseconds m_interval;
    const Report m_report;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
