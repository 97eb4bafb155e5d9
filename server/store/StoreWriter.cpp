/*
 * Queues events in lanes, each drained by one writer thread that appends them to the store in
 * batches. When the store defers its sync, written batches gather in one shared list, and a single
 * sync thread makes them durable together before their callbacks run; otherwise the writer runs
 * the callbacks itself after the append. One mutex guards the queues, the shared list, the
 * counters and the stop flags, and it is released during store calls and callbacks. Stopping goes
 * in the same order as the data: writers first, then the sync thread.
 */
#include "StoreWriter.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace store {

namespace {

// An estimate for the queue's byte bound: the struct itself plus the lengths of its strings, not
// their spare capacity.
size_t EventBytes(const model::Event& event)
{
    return sizeof(model::Event) + event.record.size() + event.title.size() + event.peer.size() +
           event.app.size() + event.hostIp.size() + event.hostUuid.size() +
           event.clientVersion.size() + event.fingerprint.size() + event.fileName.size() +
           event.analysis.size();
}

}  // namespace

StoreWriter::StoreWriter(Store& store, StoreWriterLimits limits)
    : m_store(store), m_limits(limits), m_defersSync(store.DefersSync())
{
    // At least one lane even when the limit says 0, since Submit takes a hash modulo the number of
    // lanes.
    const size_t writers = std::max<size_t>(1, m_limits.writers);
    // The lanes are complete before any thread starts, because the threads read this vector
    // without a lock.
    for (size_t i = 0; i < writers; ++i) {
        m_lanes.push_back(std::make_unique<Lane>());
    }
    // Named, so that a thread listing tells where the server's time goes.
    if (m_defersSync) {
        m_syncer = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "vexil-sync");
            SyncLoop();
        });
    }
    for (size_t i = 0; i < writers; ++i) {
        m_threads.emplace_back([this, i] {
            ::pthread_setname_np(::pthread_self(), "vexil-writer");
            Loop(*m_lanes[i]);
        });
    }
}

StoreWriter::~StoreWriter()
{
    Stop();
}

bool StoreWriter::Submit(model::Event event, Done done)
{
    const size_t bytes = EventBytes(event);
    // Events with the same fingerprint land in the same lane, so one thread appends them in the
    // order they were queued.
    Lane& lane = *m_lanes[std::hash<std::string>()(event.fingerprint) % m_lanes.size()];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty queue takes an event larger than the byte bound, which could otherwise never
        // get in: with a bound of 1000, one of 1500 bytes enters alone but is refused while
        // another waits.
        if (m_stopping || m_queuedEvents >= m_limits.maxQueuedEvents ||
            (m_queuedEvents > 0 && m_queuedBytes + bytes > m_limits.maxQueuedBytes)) {
            // A refused event's callback is not called; the false returned here is the caller's
            // only answer.
            ++m_figures.refused;
            return false;
        }
        ++m_queuedEvents;
        m_queuedBytes += bytes;
        Item item;
        item.event = std::move(event);
        item.done = std::move(done);
        // Kept with the item so that the writer later subtracts exactly what was added here.
        item.bytes = bytes;
        lane.queue.push_back(std::move(item));
    }
    lane.wake.notify_one();
    return true;
}

void StoreWriter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here Submit refuses, while the writers go on until their lanes are empty, so
        // accepted events still get their callback.
        m_stopping = true;
    }
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        lane->wake.notify_all();
    }
    for (std::thread& thread : m_threads) {
        // A second call, such as the destructor's after an explicit Stop, finds nothing left to
        // join.
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The writers are done: the sync thread syncs what they wrote, then ends.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set only after the joins: earlier, the sync thread could find its list empty and end
        // while a writer still had a batch to hand over.
        m_writersDone = true;
    }
    m_syncWake.notify_all();
    if (m_syncer.joinable()) {
        m_syncer.join();
    }
}

StoreWriterFigures StoreWriter::Figures()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_figures;
}

void StoreWriter::Loop(Lane& lane)
{
    for (;;) {
        std::deque<Item> batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A batch the sync thread has not taken yet would only be
            // joined by this one: what comes meanwhile makes a larger batch.
            lane.wake.wait(lock, [&] {
                // Without a deferred sync the shared list stays empty, and a queued event alone is
                // enough to go on.
                return (m_stopping && lane.queue.empty()) ||
                       (!lane.queue.empty() && m_toSync.empty());
            });
            if (lane.queue.empty()) {
                return;  // stopping, and nothing left to write
            }
            // Whatever came while the previous transaction synced is one batch.
            while (!lane.queue.empty() && batch.size() < m_limits.maxBatch) {
                // The bounds cover waiting events only; a batch being written no longer counts
                // against them.
                m_queuedBytes -= lane.queue.front().bytes;
                --m_queuedEvents;
                batch.push_back(std::move(lane.queue.front()));
                lane.queue.pop_front();
            }
        }
        Write(batch);
        if (!m_defersSync) {
            Finish(batch);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Item& item : batch) {
                m_toSync.push_back(std::move(item));
            }
        }
        m_syncWake.notify_one();
    }
}

void StoreWriter::SyncLoop()
{
    for (;;) {
        std::deque<Item> written;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_syncWake.wait(lock, [&] { return m_writersDone || !m_toSync.empty(); });
            if (m_toSync.empty()) {
                return;  // the writers ended and everything is synced
            }
            // Takes the batches of all lanes at once, so one sync covers them.
            written.swap(m_toSync);
        }
        // The shared list is empty again, which the writers wait for. Waking them before the sync
        // lets them write the next batch while this one syncs.
        for (const std::unique_ptr<Lane>& lane : m_lanes) {
            lane->wake.notify_one();
        }
        const bool anyStored = std::any_of(written.begin(), written.end(),
                                           [](const Item& item) { return item.status.stored(); });
        std::string error;
        bool synced = true;
        // With nothing stored there is nothing to sync, and the failing flag keeps what the last
        // real sync found.
        if (anyStored) {
            const auto start = std::chrono::steady_clock::now();
            synced = m_store.SyncAppended(error);
            m_syncSeconds.Observe(std::chrono::steady_clock::now() - start);
            m_syncFailing.store(!synced, std::memory_order_relaxed);
        }
        if (!synced) {
            // Written but not known to be on disk: never acknowledged.
            for (Item& item : written) {
                // Items whose append already failed keep their own status and error.
                if (item.status.stored()) {
                    item.status = StoreStatus::kUnavailable;
                    item.error = error;
                }
            }
        }
        Finish(written);
    }
}

StoreStatus StoreWriter::Append(std::vector<model::Event>& events, std::string& error)
{
    const auto start = std::chrono::steady_clock::now();
    const StoreStatus status =
        m_defersSync ? m_store.AppendUnsynced(events, error) : m_store.Append(events, error);
    m_commitSeconds.Observe(std::chrono::steady_clock::now() - start);
    return status;
}

void StoreWriter::Write(std::deque<Item>& batch)
{
    std::vector<model::Event> events;
    events.reserve(batch.size());
    for (Item& item : batch) {
        // The events move into the vector the store takes and move back afterwards, so each
        // callback receives its event as the append left it.
        events.push_back(std::move(item.event));
    }
    std::string error;
    const StoreStatus status = Append(events, error);
    const bool stored = status.stored();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_figures.batches;
    }
    // A store that cannot write at all fails the whole batch at once.
    m_appendFailing.store(!stored && status.unavailable(), std::memory_order_relaxed);
    // One outcome holds for the whole batch when it was stored, when it had a single event, or
    // when the store is unavailable and retrying each event would be pointless.
    if (stored || events.size() == 1 || status.unavailable()) {
        for (size_t i = 0; i < batch.size(); ++i) {
            batch[i].event = std::move(events[i]);
            batch[i].status = status;
            batch[i].error = error;
        }
        return;
    }
    // Otherwise each event gets a transaction of its own, so that one the store rejects does not
    // fail its neighbours. A batch of three then counts as four: the joint attempt and three
    // single ones.
    for (size_t i = 0; i < batch.size(); ++i) {
        std::vector<model::Event> one{std::move(events[i])};
        std::string oneError;
        batch[i].status = Append(one, oneError);
        batch[i].event = std::move(one[0]);
        batch[i].error = oneError;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_figures.batches;
    }
}

void StoreWriter::Finish(std::deque<Item>& batch)
{
    {
        // Counted before the callbacks, so one that reads the figures finds its own event
        // included. The lock ends first, as a callback that calls Submit or Figures would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Item& item : batch) {
            ++(item.status.stored() ? m_figures.stored : m_figures.failed);
        }
    }
    for (Item& item : batch) {
        item.done(item.event, item.status, item.error);
    }
}

bool StoreWriter::Writable(std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            why = "the store's writer has stopped";
            return false;
        }
    }
    if (m_appendFailing.load(std::memory_order_relaxed)) {
        why = "the store's latest transaction failed: the database cannot be written";
        return false;
    }
    if (m_syncFailing.load(std::memory_order_relaxed)) {
        why = "the store's latest sync failed";
        return false;
    }
    return true;
}

void StoreWriter::StoreAnswered()
{
    // The append flag otherwise changes only when a batch is written, so it would stay set while
    // no events arrive. The sync flag is left alone: only a successful sync clears it.
    m_appendFailing.store(false, std::memory_order_relaxed);
}

size_t StoreWriter::QueuedEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queuedEvents;
}

void StoreWriter::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registrations.push_back(registry.AddCollector([this](metrics::PrometheusText& text) {
        text.Family("vexil_writer_queue_depth", "gauge",
                    "Accepted reports waiting for the store's writer.");
        text.Sample("vexil_writer_queue_depth", {}, static_cast<double>(QueuedEvents()));
        text.Family("vexil_commit_seconds", "histogram",
                    "Time of each transaction that wrote a batch of reports into the store.");
        text.Histogram("vexil_commit_seconds", {}, m_commitSeconds.Snapshot());
        // A store that syncs in its commit has no syncs of its own to time.
        if (m_defersSync) {
            text.Family("vexil_sync_seconds", "histogram",
                        "Time of each sync that made written batches durable.");
            text.Histogram("vexil_sync_seconds", {}, m_syncSeconds.Snapshot());
        }
    }));
    m_registrations.push_back(
        registry.AddHealthCheck([this](std::string& why) { return Writable(why); }));
}

}  // namespace store
