#pragma once

// Pruning written once: retention and size-bound steps over a backend's primitives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "BlobStore.h"
#include "MetricsRegistry.h"
#include "Store.h"

namespace store {

// What a backend does for the pruning steps. Each call is one short
// transaction (or a few), so that new reports wait only briefly.
class PruneSteps {
public:
    virtual ~PruneSteps() = default;

    // Removes up to kPruneChunk of the oldest events received
    // before beforeMs, and their share of the issues' and hosts' figures;
    // then those of their blobs no event refers to any more. more: a whole
    // chunk went, so there may be others.
    virtual bool RemoveOldestEvents(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                    bool& more, std::string& error) = 0;
    // Every event received before beforeMs, and its share of the figures:
    // by default RemoveOldestEvents chunk after chunk. A backend that keeps
    // each day's events apart removes whole days at once.
    virtual bool RemoveEventsBefore(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                    std::string& error);
    // What the size bound counts: the database and the blobs not evicted.
    virtual bool MeasureBytes(int64_t& bytes, std::string& error) = 0;
    // Marks the oldest blob stored before storedBeforeMs evicted (its event
    // stays); sha256 is left empty when there is none.
    virtual bool EvictOldestBlob(int64_t storedBeforeMs, int64_t nowMs, std::string& sha256,
                                 int64_t& size, std::string& error) = 0;
    // Of candidates, the blobs no event refers to: their rows, then their
    // files (but not a file written within the grace).
    virtual bool RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t nowMs,
                                         PruneResult& result, std::string& error) = 0;
    // Audit rows older than the retention go with the events; a store
    // without an audit log has none.
    virtual bool RemoveAuditBefore(int64_t /*beforeMs*/, std::string& /*error*/) { return true; }
    // Alerts sent or given up that fired before beforeMs; those still to
    // deliver stay whatever their age.
    virtual bool RemoveFinishedAlertsBefore(int64_t /*beforeMs*/, std::string& /*error*/)
    {
        return true;
    }
    // After the steps, e.g. free pages given back to the file system.
    virtual bool Compact(std::string& /*error*/) { return true; }
};

// Events past the retention; then, while the store is larger than the
// bound, the oldest content and then the oldest events; then content files
// no event refers to. What Store::Prune promises, for every backend.
bool RunPruneSteps(PruneSteps& steps, BlobStore& blobs, const PrunePolicy& policy, int64_t nowMs,
                   PruneResult& result, std::string& error);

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
    void ReportTo(metrics::MetricsRegistry& registry);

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
    metrics::MetricsRegistration m_registration;
};

}  // namespace store
