#pragma once

// The group-commit writer between request threads and the store.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LatencyHistogram.h"
#include "MetricsRegistry.h"
#include "Store.h"

namespace store {

struct StoreWriterLimits {
    size_t maxQueuedEvents = 20000;
    size_t maxQueuedBytes = 256u * 1024 * 1024;  // records and texts of queued events
    size_t maxBatch = 2000;                      // events per transaction
    // Threads writing batches at once: one for an embedded database (its
    // writer is one), more for a database server, whose commits of several
    // transactions share a sync. Each thread has the events of its share of
    // the fingerprints, so that the events of one busy issue stay in one
    // batch rather than waiting on each other's row locks.
    size_t writers = 1;
};

struct StoreWriterFigures {
    int64_t batches = 0;
    int64_t stored = 0;
    int64_t failed = 0;
    int64_t refused = 0;  // queue full or stopped
};

// Writer threads (one unless the limits say more) that write the events of
// many request threads in batches, one transaction each (group commit): a
// report waits for at most one transaction's sync, and the sync is shared by
// all of its batch. A batch that fails is tried again event by event, so one
// event the store refuses does not take the others with it; when the store
// says it could not write at all, the batch fails at once instead.
//
// With a store that defers its syncs, a sync thread makes the written
// batches durable while the writer writes the next one; the writer stays at
// most one batch ahead of the sync, so batches grow with the sync's pace
// rather than shrinking into many small commits. Each event's completion
// runs once its transaction is durable, or failed: on the sync thread when
// the store defers, on its writer thread otherwise.
class StoreWriter {
public:
    // status stored: the event is durable (its id and issueId assigned);
    // refused: for something the event holds; unavailable: the store could
    // not write at all.
    using Done = std::function<void(const model::Event& event, StoreStatus status,
                                    const std::string& error)>;

    explicit StoreWriter(Store& store, StoreWriterLimits limits = StoreWriterLimits());
    ~StoreWriter();  // Stop()
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Queues event; false when the queue is full or the writer stopped, and
    // done is then not called.
    bool Submit(model::Event event, Done done);

    // Writes what is queued, then refuses more and ends the thread.
    void Stop();

    StoreWriterFigures Figures();

    // False, with why, while the store cannot take reports: the writer has
    // stopped, or its latest batch failed for the whole store (the database
    // cannot be written) or its latest sync failed. Cheap: no store call.
    bool Writable(std::string& why);
    size_t QueuedEvents();
    // The store answered a probe since the latest batch failed: the failure
    // is no longer what the server last saw. Behind a balancer no report
    // comes to a server its health check took out of rotation, so without
    // this nothing would ever clear it.
    void StoreAnswered();

    // The queue's depth, each transaction's and each sync's time on
    // /metrics; Writable on /healthz. While the writer lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    struct Item {
        model::Event event;
        Done done;
        size_t bytes = 0;
        StoreStatus status = StoreStatus::kUnavailable;  // once written
        std::string error;
    };
    struct Lane {
        std::condition_variable wake;
        std::deque<Item> queue;
    };
    void Loop(Lane& lane);
    void SyncLoop();
    // Writes batch, setting each item's outcome.
    void Write(std::deque<Item>& batch);
    StoreStatus Append(std::vector<model::Event>& events, std::string& error);
    // Counts the outcomes and runs the completions.
    void Finish(std::deque<Item>& batch);

    Store& m_store;
    const StoreWriterLimits m_limits;
    const bool m_defersSync;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Lane>> m_lanes;  // one per writer thread
    size_t m_queuedEvents = 0;
    size_t m_queuedBytes = 0;
    bool m_stopping = false;
    // Written batches the sync thread has not taken yet.
    std::deque<Item> m_toSync;
    std::condition_variable m_syncWake;
    bool m_writersDone = false;
    StoreWriterFigures m_figures;
    std::vector<std::thread> m_threads;
    std::thread m_syncer;
    metrics::LatencyHistogram m_commitSeconds{metrics::StoreLatencyBounds()};
    metrics::LatencyHistogram m_syncSeconds{metrics::StoreLatencyBounds()};
    std::atomic<bool> m_appendFailing{false};  // the latest batch failed store-wide
    std::atomic<bool> m_syncFailing{false};
    // Last, so that they leave the registry before anything they read goes.
    std::vector<metrics::MetricsRegistration> m_registrations;
};

}  // namespace store
