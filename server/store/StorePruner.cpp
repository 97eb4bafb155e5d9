#include "StorePruner.h"

StorePruner::StorePruner(Store& store, PrunePolicy policy, std::chrono::milliseconds interval,
                         Report report)
    : m_store(store), m_policy(policy), m_interval(interval), m_report(std::move(report))
{
    m_thread = std::thread([this] { Loop(); });
}

StorePruner::~StorePruner()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void StorePruner::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        PruneResult result;
        std::string error;
        m_store.Prune(m_policy, now, result, error);
        if (m_report) {
            m_report(result, error);
        }
        StoreStats stats;
        std::string statsError;
        if (m_store.Stats(stats, statsError)) {
            m_storeBytes.store(stats.databaseBytes + stats.blobBytes);
        }
        lock.lock();
        m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
    }
}

void StorePruner::ReportTo(MetricsRegistry& registry)
{
    m_registration = registry.AddCollector([this](PrometheusText& text) {
        const int64_t bytes = m_storeBytes.load();
        if (bytes < 0) {
            return;
        }
        text.Family("vexil_store_bytes", "gauge",
                    "The store's database and blob files, measured after each pruning pass.");
        text.Sample("vexil_store_bytes", {}, static_cast<double>(bytes));
    });
}
