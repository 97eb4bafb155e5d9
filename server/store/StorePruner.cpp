#include "StorePruner.h"

#include <algorithm>
#include <limits>

#include "StoreRules.h"

namespace store {

namespace {

// Every loop ends: at most this many chunks or blobs per step.
constexpr int kRounds = 100000;
// Events of any age: the size bound removes the oldest, whatever they are.
constexpr int64_t kAnyAge = std::numeric_limits<int64_t>::max();
// An outbox row's key keeps its rule's window from firing twice: no row
// goes while a window it closes may still be open (a rule's longest is a
// week).
constexpr int64_t kAlertWindowGuardMs = 8 * kDayMs;

// Content first, oldest first: the events stay, with their blob marked as
// evicted. Then events, oldest first, until the bound holds or none is left.
bool BoundSize(PruneSteps& steps, BlobStore& blobs, int64_t maxBytes, int64_t nowMs,
               PruneResult& result, std::string& error)
{
    int64_t bytes = 0;
    if (!steps.MeasureBytes(bytes, error)) {
        return false;
    }
    for (int round = 0; round < kRounds && bytes > maxBytes; ++round) {
        std::string sha256;
        int64_t size = 0;
        if (!steps.EvictOldestBlob(nowMs - kBlobGraceMs, nowMs, sha256, size, error)) {
            return false;
        }
        if (sha256.empty()) {
            break;
        }
        bytes -= size;
        if (blobs.Remove(sha256)) {
            ++result.blobsRemoved;
            result.bytesFreed += size;
        }
    }
    bool more = true;
    for (int round = 0; round < kRounds && more && bytes > maxBytes; ++round) {
        if (!steps.RemoveOldestEvents(kAnyAge, nowMs, result, more, error) ||
            !steps.MeasureBytes(bytes, error)) {
            return false;
        }
    }
    return true;
}

// Content files no event refers to: left by a report whose transaction
// failed, or by a crash between a commit and the file's removal.
bool RemoveOrphans(PruneSteps& steps, BlobStore& blobs, int64_t nowMs, PruneResult& result,
                   std::string& error)
{
    std::set<std::string> orphans;
    for (const BlobStore::Entry& entry : blobs.List(nowMs, kBlobGraceMs)) {
        if (nowMs - entry.modifiedMs >= kBlobGraceMs) {
            orphans.insert(entry.sha256);
        }
    }
    return steps.RemoveUnreferencedBlobs(orphans, nowMs, result, error);
}

}  // namespace

bool PruneSteps::RemoveEventsBefore(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                    std::string& error)
{
    bool more = true;
    for (int round = 0; round < kRounds && more; ++round) {
        if (!RemoveOldestEvents(beforeMs, nowMs, result, more, error)) {
            return false;
        }
    }
    return true;
}

bool RunPruneSteps(PruneSteps& steps, BlobStore& blobs, const PrunePolicy& policy, int64_t nowMs,
                   PruneResult& result, std::string& error)
{
    result = PruneResult{};
    if (policy.retainDays > 0) {
        const int64_t cutoff = nowMs - static_cast<int64_t>(policy.retainDays) * kDayMs;
        if (!steps.RemoveEventsBefore(cutoff, nowMs, result, error) ||
            !steps.RemoveAuditBefore(cutoff, error) ||
            !steps.RemoveFinishedAlertsBefore(std::min(cutoff, nowMs - kAlertWindowGuardMs),
                                              error)) {
            return false;
        }
    }
    if (policy.maxStoreBytes > 0 &&
        !BoundSize(steps, blobs, policy.maxStoreBytes, nowMs, result, error)) {
        return false;
    }
    return RemoveOrphans(steps, blobs, nowMs, result, error) && steps.Compact(error);
}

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
        bool ran = false;
        const bool pruned =
            m_store.PruneInTurn(m_policy, now, m_interval.count(), ran, result, error);
        if (m_report && (ran || !pruned)) {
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

void StorePruner::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddCollector([this](metrics::PrometheusText& text) {
        const int64_t bytes = m_storeBytes.load();
        if (bytes < 0) {
            return;
        }
        text.Family("vexil_store_bytes", "gauge",
                    "The store's database and blob files, measured after each pruning pass.");
        text.Sample("vexil_store_bytes", {}, static_cast<double>(bytes));
    });
}

}  // namespace store
