/*
 * A background thread pings the store and leaves the outcome in atomics, which the health check
 * reads without taking the mutex or touching the store. The mutex guards only the stop flag, which
 * the destructor sets before waking and joining the thread.
 */
#include "StoreProbe.h"

namespace store {

StoreProbe::StoreProbe(Store& store, std::chrono::milliseconds interval,
                       std::chrono::milliseconds patience, Heard heard)
    : m_store(store), m_interval(interval), m_patience(patience), m_heard(std::move(heard))
{
    m_thread = std::thread([this] { Loop(); });
}

StoreProbe::~StoreProbe()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

int64_t StoreProbe::SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StoreProbe::Answers(std::string& why) const
{
    const int64_t asked = m_askedAtMs.load();
    // A ping in flight overrides the last answer once it is late: with a patience of 2000 ms and a
    // ping begun at 10000, 12000 still passes and 12001 fails.
    const bool stalled = asked != 0 && SteadyMs() - asked > m_patience.count();
    if (stalled || !m_answering.load()) {
        // The database's own words go to the operator's log, not to a probe.
        why = "the store cannot be reached";
        return false;
    }
    return true;
}

void StoreProbe::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        m_askedAtMs.store(SteadyMs());
        std::string error;
        const bool answers = m_store.Ping(error);
        m_askedAtMs.store(0);
        // The flag starts true, so a first ping that fails counts as a change and one that
        // succeeds does not.
        const bool changed = answers != m_answering.exchange(answers);
        if (m_heard) {
            m_heard(answers, changed, error);
        }
        lock.lock();
        m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
    }
}

void StoreProbe::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddHealthCheck([this](std::string& why) { return Answers(why); });
}

}  // namespace store
