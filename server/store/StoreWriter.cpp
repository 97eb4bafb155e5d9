#include "StoreWriter.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

size_t EventBytes(const Event& event)
{
    return sizeof(Event) + event.record.size() + event.title.size() + event.peer.size() +
           event.app.size() + event.hostIp.size() + event.hostUuid.size() +
           event.clientVersion.size() + event.fingerprint.size() + event.fileName.size() +
           event.analysis.size();
}

}  // namespace

StoreWriter::StoreWriter(Store& store, StoreWriterLimits limits) : m_store(store), m_limits(limits)
{
    const size_t writers = std::max<size_t>(1, m_limits.writers);
    for (size_t i = 0; i < writers; ++i) {
        m_lanes.push_back(std::make_unique<Lane>());
    }
    for (size_t i = 0; i < writers; ++i) {
        m_threads.emplace_back([this, i] { Loop(*m_lanes[i]); });
    }
}

StoreWriter::~StoreWriter()
{
    Stop();
}

bool StoreWriter::Submit(Event event, Done done)
{
    const size_t bytes = EventBytes(event);
    Lane& lane = *m_lanes[std::hash<std::string>()(event.fingerprint) % m_lanes.size()];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_queuedEvents >= m_limits.maxQueuedEvents ||
            (m_queuedEvents > 0 && m_queuedBytes + bytes > m_limits.maxQueuedBytes)) {
            ++m_figures.refused;
            return false;
        }
        ++m_queuedEvents;
        m_queuedBytes += bytes;
        lane.queue.push_back({std::move(event), std::move(done), bytes});
    }
    lane.wake.notify_one();
    return true;
}

void StoreWriter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
        lane->wake.notify_all();
    }
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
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
            lane.wake.wait(lock, [&] { return m_stopping || !lane.queue.empty(); });
            if (lane.queue.empty()) {
                return;  // stopping, and nothing left to write
            }
            // Whatever came while the previous transaction synced is one batch.
            while (!lane.queue.empty() && batch.size() < m_limits.maxBatch) {
                m_queuedBytes -= lane.queue.front().bytes;
                --m_queuedEvents;
                batch.push_back(std::move(lane.queue.front()));
                lane.queue.pop_front();
            }
        }
        Write(batch);
    }
}

void StoreWriter::Write(std::deque<Item>& batch)
{
    std::vector<Event> events;
    events.reserve(batch.size());
    for (Item& item : batch) {
        events.push_back(std::move(item.event));
    }
    std::string error;
    const bool stored = m_store.Append(events, error);
    if (stored || events.size() == 1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_figures.batches;
            (stored ? m_figures.stored : m_figures.failed) += static_cast<int64_t>(events.size());
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            batch[i].done(events[i], stored, error);
        }
        return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        std::vector<Event> one{std::move(events[i])};
        std::string oneError;
        const bool oneStored = m_store.Append(one, oneError);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_figures.batches;
            ++(oneStored ? m_figures.stored : m_figures.failed);
        }
        batch[i].done(one[0], oneStored, oneError);
    }
}
