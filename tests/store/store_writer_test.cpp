// The group-commit writer: many submitters share a transaction, a full
// queue refuses at once, one event the store refuses does not take its
// batch with it, and Stop writes what is queued.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "MetricsRegistry.h"
#include "StoreWriter.h"
#include "TempDir.h"

namespace {

// Of the calling writer thread's latest Append, as a store keeps it.

// A real store whose Append waits while the gate is closed and refuses a
// batch holding an event titled "poison"; one titled "unwritable…" fails its
// batch as a store that cannot write at all.
class GatedStore : public store::Store {
public:
    explicit GatedStore(std::unique_ptr<store::Store> store) : m_store(std::move(store)) {}

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_wake.notify_all();
    }
    // Bounded: true once an Append is waiting at the gate.
    bool WaitForAppend()
    {
        for (int i = 0; i < 6000 && !m_waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_waiting;
    }
    std::vector<size_t> batches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }
    // The threads that appended events of each fingerprint.
    std::map<std::string, std::set<std::thread::id>> writersOf()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writersOf;
    }

    store::StoreStatus Append(std::vector<model::Event>& events, std::string& error) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waiting = true;
            m_wake.wait(lock, [this] { return m_open; });
            m_waiting = false;
            m_batches.push_back(events.size());
            for (const model::Event& event : events) {
                m_writersOf[event.fingerprint].insert(std::this_thread::get_id());
            }
        }
        for (const model::Event& event : events) {
            if (event.title == "poison") {
                error = "refused";
                return store::StoreStatus::kRefused;
            }
            if (event.title.rfind("unwritable", 0) == 0) {
                error = "the database is locked";
                return store::StoreStatus::kUnavailable;
            }
        }
        return m_store->Append(events, error);
    }
    bool ListIssues(const store::IssueFilter& f, store::IssuePage& p, std::string& e) override
    {
        return m_store->ListIssues(f, p, e);
    }
    bool GetIssue(int64_t id, store::IssueRow& i, std::string& e) override
    {
        return m_store->GetIssue(id, i, e);
    }
    bool DailyTrend(const std::vector<int64_t>& ids, int days, int64_t now,
                    std::map<int64_t, std::vector<int64_t>>& t, std::string& e) override
    {
        return m_store->DailyTrend(ids, days, now, t, e);
    }
    bool Counts(int64_t id, const std::string& b, int64_t s, int64_t u,
                std::vector<store::Bucket>& out, std::string& e) override
    {
        return m_store->Counts(id, b, s, u, out, e);
    }
    bool IssueHosts(int64_t id, std::vector<std::pair<std::string, int64_t>>& h,
                    std::vector<std::string>& v, std::string& e) override
    {
        return m_store->IssueHosts(id, h, v, e);
    }
    bool ListEvents(const store::EventFilter& f, std::vector<model::Event>& out,
                    std::string& e) override
    {
        return m_store->ListEvents(f, out, e);
    }
    bool CountEvents(const store::EventFilter& f, int64_t& total, std::string& e) override
    {
        return m_store->CountEvents(f, total, e);
    }
    bool GetEvent(int64_t id, model::Event& out, std::string& e) override
    {
        return m_store->GetEvent(id, out, e);
    }
    bool ListHosts(std::vector<store::HostRow>& h, std::string& e) override
    {
        return m_store->ListHosts(h, e);
    }
    bool PageHosts(const store::PageRange& r, store::HostPage& p, std::string& e) override
    {
        return m_store->PageHosts(r, p, e);
    }
    bool PageIssueHosts(int64_t id, const store::PageRange& r, store::IssueHostPage& p,
                        std::string& e) override
    {
        return m_store->PageIssueHosts(id, r, p, e);
    }
    bool GetHost(const std::string& k, store::HostRow& h, std::string& e) override
    {
        return m_store->GetHost(k, h, e);
    }
    bool SetIssueResolved(int64_t id, bool r, int64_t now, std::string& e) override
    {
        return m_store->SetIssueResolved(id, r, now, e);
    }
    bool UpdateAnalysis(int64_t id, const std::string& a, const std::string& s,
                        const std::string& f, const std::string& t, std::string& e) override
    {
        return m_store->UpdateAnalysis(id, a, s, f, t, e);
    }
    bool LinkEvents(int64_t a, int64_t b, std::string& e) override
    {
        return m_store->LinkEvents(a, b, e);
    }
    bool Regroup(const std::function<void(model::Event&)>& r, int64_t& c, std::string& e) override
    {
        return m_store->Regroup(r, c, e);
    }
    bool Prune(const store::PrunePolicy& p, int64_t now, store::PruneResult& r,
               std::string& e) override
    {
        return m_store->Prune(p, now, r, e);
    }
    bool Stats(store::StoreStats& s, std::string& e) override { return m_store->Stats(s, e); }
    store::BlobStore& Blobs() override { return m_store->Blobs(); }

private:
    std::unique_ptr<store::Store> m_store;
    // Guards m_open, m_batches and m_writersOf.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = true;
    // Atomic because WaitForAppend polls it without taking m_mutex.
    std::atomic<bool> m_waiting{false};
    std::vector<size_t> m_batches;
    std::map<std::string, std::set<std::thread::id>> m_writersOf;
};

// A gated store that defers its syncs: each sync waits while the sync gate
// is closed, and fails while failSyncs is set.
class DeferringStore : public GatedStore {
public:
    using GatedStore::GatedStore;

    bool DefersSync() const override { return true; }
    store::StoreStatus AppendUnsynced(std::vector<model::Event>& events,
                                      std::string& error) override
    {
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            ++m_unsynced;
        }
        return Append(events, error);
    }
    bool SyncAppended(std::string& error) override
    {
        std::unique_lock<std::mutex> lock(m_syncMutex);
        m_syncWaiting = true;
        m_syncWake.wait(lock, [this] { return m_syncOpen; });
        m_syncWaiting = false;
        ++m_syncs;
        if (m_failSyncs) {
            error = "the disk said no";
            return false;
        }
        return true;
    }

    void CloseSyncs()
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_syncOpen = false;
    }
    void OpenSyncs(bool fail)
    {
        {
            // Gate and outcome change under one lock, so a sync cannot see the gate open with the
            // old outcome.
            std::lock_guard<std::mutex> lock(m_syncMutex);
            m_syncOpen = true;
            m_failSyncs = fail;
        }
        m_syncWake.notify_all();
    }
    // Bounded: true once a sync waits at its gate and `appends` batches
    // were written unsynced.
    bool WaitForSync(int appends)
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_syncMutex);
                // Both must hold at the same moment. The count runs over the store's whole life
                // and never goes back, so a second use needs the running total.
                if (m_syncWaiting && m_unsynced >= appends) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int syncs()
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        return m_syncs;
    }

private:
    std::mutex m_syncMutex;
    std::condition_variable m_syncWake;
    bool m_syncOpen = true;
    bool m_failSyncs = false;
    bool m_syncWaiting = false;
    int m_unsynced = 0;
    int m_syncs = 0;
};

model::Event MakeEvent(const std::string& title)
{
    model::Event event;
    event.receivedMs = 1797724800000;
    event.app = "vexil-agent";
    event.hostUuid = "host";
    event.title = title;
    event.fingerprint = "fp-" + title;
    event.record = "{}";
    return event;
}

class StoreWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store::StoreOptions options;
        options.location = m_dir.file("store");
        std::string error;
        std::unique_ptr<store::Store> store = store::OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
        m_store = std::make_unique<GatedStore>(std::move(store));
    }

    // Declared before m_store and so destroyed after it: the store is gone before its directory
    // object is.
    TempDir m_dir;
    std::unique_ptr<GatedStore> m_store;
};

// Bounded: true once n outcomes are in.
template <typename Count>
bool WaitFor(size_t n, Count count)
{
    for (int i = 0; i < 2000 && count() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count() >= n;
}

struct Outcomes {
    std::mutex mutex;
    std::map<std::string, bool> stored;
    std::map<std::string, int64_t> ids;

    store::StoreWriter::Done Recorder()
    {
        return [this](const model::Event& event, store::StoreStatus status, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            stored[event.title] = status.stored();
            ids[event.title] = event.id;
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stored.size();
    }
};

TEST_F(StoreWriterTest, SubmittersWhoCameDuringOneSyncShareTheNext)
{
    Outcomes outcomes;
    store::StoreWriter writer(*m_store);
    m_store->Close();
    ASSERT_TRUE(writer.Submit(MakeEvent("first"), outcomes.Recorder()));
    ASSERT_TRUE(m_store->WaitForAppend());
    std::vector<std::thread> submitters;
    for (int i = 0; i < 64; ++i) {
        submitters.emplace_back([&, i] {
            EXPECT_TRUE(writer.Submit(MakeEvent("e" + std::to_string(i)), outcomes.Recorder()));
        });
    }
    for (std::thread& thread : submitters) {
        thread.join();
    }
    EXPECT_EQ(outcomes.size(), 0u);  // nothing answered before its commit
    m_store->Open();
    writer.Stop();
    ASSERT_EQ(outcomes.size(), 65u);
    for (const auto& entry : outcomes.stored) {
        EXPECT_TRUE(entry.second) << entry.first;
        EXPECT_GT(outcomes.ids[entry.first], 0) << entry.first;
    }
    EXPECT_EQ(m_store->batches(), (std::vector<size_t>{1, 64}));
    const store::StoreWriterFigures figures = writer.Figures();
    EXPECT_EQ(figures.batches, 2);
    EXPECT_EQ(figures.stored, 65);
}

// Several writers (a database server's store): every event written, the
// events of one fingerprint always by the same writer, so that batches of
// one busy issue never wait on each other's row locks.
TEST_F(StoreWriterTest, SeveralWritersKeepEachFingerprintToOne)
{
    Outcomes outcomes;
    store::StoreWriterLimits limits;
    limits.writers = 4;
    store::StoreWriter writer(*m_store, limits);
    m_store->Close();
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                model::Event event = MakeEvent("e" + std::to_string(t) + "-" + std::to_string(i));
                event.fingerprint = "fp-" + std::to_string((t + i) % 8);
                EXPECT_TRUE(writer.Submit(event, outcomes.Recorder()));
            }
        });
    }
    for (std::thread& thread : submitters) {
        thread.join();
    }
    ASSERT_TRUE(m_store->WaitForAppend());
    m_store->Open();
    writer.Stop();
    ASSERT_EQ(outcomes.size(), 80u);
    for (const auto& entry : outcomes.stored) {
        EXPECT_TRUE(entry.second) << entry.first;
    }
    std::set<std::thread::id> threads;
    for (const auto& entry : m_store->writersOf()) {
        EXPECT_EQ(entry.second.size(), 1u) << entry.first;
        threads.insert(entry.second.begin(), entry.second.end());
    }
    EXPECT_EQ(m_store->writersOf().size(), 8u);
    EXPECT_GT(threads.size(), 1u);  // and more than one writer at work
}

TEST_F(StoreWriterTest, AFullQueueRefusesAtOnceAndStopWritesWhatIsQueued)
{
    Outcomes outcomes;
    store::StoreWriterLimits limits;
    limits.maxQueuedEvents = 3;
    store::StoreWriter writer(*m_store, limits);
    m_store->Close();
    ASSERT_TRUE(writer.Submit(MakeEvent("in the batch"), outcomes.Recorder()));
    ASSERT_TRUE(m_store->WaitForAppend());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(writer.Submit(MakeEvent("queued " + std::to_string(i)), outcomes.Recorder()));
    }
    EXPECT_FALSE(writer.Submit(MakeEvent("one too many"), outcomes.Recorder()));
    std::thread stopper([&] { writer.Stop(); });
    m_store->Open();
    stopper.join();
    EXPECT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes.stored.count("one too many"), 0u);
    EXPECT_FALSE(writer.Submit(MakeEvent("after the stop"), outcomes.Recorder()));
    EXPECT_EQ(writer.Figures().refused, 2);
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 4);
}

TEST_F(StoreWriterTest, AnEventTheStoreRefusesFailsAlone)
{
    Outcomes outcomes;
    store::StoreWriter writer(*m_store);
    m_store->Close();
    ASSERT_TRUE(writer.Submit(MakeEvent("first"), outcomes.Recorder()));
    ASSERT_TRUE(m_store->WaitForAppend());
    for (const char* title : {"a", "poison", "b"}) {
        ASSERT_TRUE(writer.Submit(MakeEvent(title), outcomes.Recorder()));
    }
    m_store->Open();
    writer.Stop();
    EXPECT_TRUE(outcomes.stored["first"]);
    EXPECT_TRUE(outcomes.stored["a"]);
    EXPECT_TRUE(outcomes.stored["b"]);
    EXPECT_FALSE(outcomes.stored["poison"]);
    EXPECT_EQ(outcomes.ids["poison"], 0);
    EXPECT_EQ(m_store->batches(), (std::vector<size_t>{1, 3, 1, 1, 1}));
    EXPECT_EQ(writer.Figures().failed, 1);
}

// A store that cannot write at all fails the batch at once: its events one
// by one would each wait for the same lock or bound, and fail alike.
TEST_F(StoreWriterTest, ABatchTheStoreCannotWriteAtAllFailsAtOnce)
{
    std::mutex mutex;
    std::map<std::string, std::string> errors;
    Outcomes outcomes;
    const auto recorder = [&](const model::Event& event, store::StoreStatus status,
                              const std::string& error) {
        outcomes.Recorder()(event, status, error);
        std::lock_guard<std::mutex> lock(mutex);
        errors[event.title] = error;
    };
    store::StoreWriter writer(*m_store);
    m_store->Close();
    ASSERT_TRUE(writer.Submit(MakeEvent("first"), recorder));
    ASSERT_TRUE(m_store->WaitForAppend());
    for (const char* title : {"a", "unwritable", "b"}) {
        ASSERT_TRUE(writer.Submit(MakeEvent(title), recorder));
    }
    m_store->Open();
    writer.Stop();
    EXPECT_TRUE(outcomes.stored["first"]);
    for (const char* title : {"a", "unwritable", "b"}) {
        EXPECT_FALSE(outcomes.stored[title]) << title;
        EXPECT_EQ(errors[title], "the database is locked") << title;
    }
    EXPECT_EQ(m_store->batches(), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(writer.Figures().failed, 3);
}

// What /healthz hears from the writer: a batch the store could not write at
// all makes it unwritable until a batch goes in; an event the store refuses
// on its own does not; a stopped writer is unwritable. Each transaction is
// timed once.
TEST_F(StoreWriterTest, WritableFollowsTheLatestBatchAndEndsAtStop)
{
    metrics::MetricsRegistry metrics;
    Outcomes outcomes;
    store::StoreWriter writer(*m_store);
    writer.ReportTo(metrics);
    std::string why;
    EXPECT_TRUE(metrics.Healthy(why)) << why;
    struct Step {
        const char* title;
        bool healthy;
    };
    const std::vector<Step> steps = {
        {"unwritable-1", false}, {"good", true}, {"unwritable-2", false}, {"poison", true}};
    for (size_t i = 0; i < steps.size(); ++i) {
        // One at a time, each its own batch.
        ASSERT_TRUE(writer.Submit(MakeEvent(steps[i].title), outcomes.Recorder()));
        ASSERT_TRUE(WaitFor(i + 1, [&] { return outcomes.size(); }));
        why.clear();
        EXPECT_EQ(metrics.Healthy(why), steps[i].healthy) << steps[i].title << ": " << why;
        if (!steps[i].healthy) {
            EXPECT_EQ(why, "the store's latest transaction failed: the database cannot be written");
        }
    }
    const std::string page = metrics.Exposition();
    EXPECT_NE(page.find("vexil_commit_seconds_count 4\n"), std::string::npos) << page;
    EXPECT_NE(page.find("vexil_writer_queue_depth 0\n"), std::string::npos) << page;
    // A store that syncs in its commit has no sync times.
    EXPECT_EQ(page.find("vexil_sync_seconds"), std::string::npos) << page;
    writer.Stop();
    EXPECT_FALSE(metrics.Healthy(why));
    EXPECT_EQ(why, "the store's writer has stopped");
}

}  // namespace

namespace {

class DeferredSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store::StoreOptions options;
        options.location = m_dir.file("store");
        std::string error;
        std::unique_ptr<store::Store> store = store::OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
        m_store = std::make_unique<DeferringStore>(std::move(store));
    }

    TempDir m_dir;
    std::unique_ptr<DeferringStore> m_store;
};

// The writer writes the next batch while the last one syncs, stays one
// batch ahead at most, and answers nothing before its sync returned.
TEST_F(DeferredSyncTest, TheNextBatchIsWrittenWhileTheLastSyncsAndNothingIsAnsweredEarly)
{
    Outcomes outcomes;
    store::StoreWriter writer(*m_store);
    m_store->CloseSyncs();
    ASSERT_TRUE(writer.Submit(MakeEvent("first"), outcomes.Recorder()));
    ASSERT_TRUE(m_store->WaitForSync(1));
    ASSERT_TRUE(writer.Submit(MakeEvent("second"), outcomes.Recorder()));
    // Written while the first batch syncs...
    for (int i = 0; i < 6000 && m_store->batches().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(m_store->batches(), (std::vector<size_t>{1, 1}));
    // ...and then the writer waits for the sync thread rather than commit
    // these one by one.
    for (const char* title : {"third", "fourth"}) {
        ASSERT_TRUE(writer.Submit(MakeEvent(title), outcomes.Recorder()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_store->batches(), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(outcomes.size(), 0u);

    m_store->OpenSyncs(false);
    writer.Stop();
    ASSERT_EQ(outcomes.size(), 4u);
    for (const auto& entry : outcomes.stored) {
        EXPECT_TRUE(entry.second) << entry.first;
        EXPECT_GT(outcomes.ids[entry.first], 0) << entry.first;
    }
    EXPECT_EQ(m_store->batches(), (std::vector<size_t>{1, 1, 2}));
    EXPECT_EQ(m_store->syncs(), 3);
    EXPECT_EQ(writer.Figures().stored, 4);
}

// Written but not synced is not stored for the submitter: the batch of a
// failed sync fails, and the next sync's batch stands on its own.
TEST_F(DeferredSyncTest, AFailedSyncFailsItsBatch)
{
    std::mutex mutex;
    std::map<std::string, std::string> errors;
    Outcomes outcomes;
    const auto recorder = [&](const model::Event& event, store::StoreStatus status,
                              const std::string& error) {
        outcomes.Recorder()(event, status, error);
        std::lock_guard<std::mutex> lock(mutex);
        errors[event.title] = error;
    };
    store::StoreWriter writer(*m_store);
    m_store->CloseSyncs();
    ASSERT_TRUE(writer.Submit(MakeEvent("lost"), recorder));
    ASSERT_TRUE(m_store->WaitForSync(1));
    m_store->OpenSyncs(true);
    for (int i = 0; i < 6000 && outcomes.size() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_store->OpenSyncs(false);
    ASSERT_TRUE(writer.Submit(MakeEvent("kept"), recorder));
    writer.Stop();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes.stored["lost"]);
    EXPECT_EQ(errors["lost"], "the disk said no");
    EXPECT_TRUE(outcomes.stored["kept"]);
    const store::StoreWriterFigures figures = writer.Figures();
    EXPECT_EQ(figures.stored, 1);
    EXPECT_EQ(figures.failed, 1);
}

// A failed sync makes the writer unwritable until a sync succeeds; each
// sync is timed.
TEST_F(DeferredSyncTest, AFailedSyncIsUnwritableUntilTheNextOneSucceeds)
{
    metrics::MetricsRegistry metrics;
    Outcomes outcomes;
    store::StoreWriter writer(*m_store);
    writer.ReportTo(metrics);
    m_store->OpenSyncs(true);
    ASSERT_TRUE(writer.Submit(MakeEvent("lost"), outcomes.Recorder()));
    ASSERT_TRUE(WaitFor(1, [&] { return outcomes.size(); }));
    std::string why;
    EXPECT_FALSE(metrics.Healthy(why));
    EXPECT_EQ(why, "the store's latest sync failed");
    m_store->OpenSyncs(false);
    ASSERT_TRUE(writer.Submit(MakeEvent("kept"), outcomes.Recorder()));
    ASSERT_TRUE(WaitFor(2, [&] { return outcomes.size(); }));
    EXPECT_TRUE(metrics.Healthy(why)) << why;
    const std::string page = metrics.Exposition();
    EXPECT_NE(page.find("vexil_sync_seconds_count 2\n"), std::string::npos) << page;
    EXPECT_NE(page.find("vexil_commit_seconds_count 2\n"), std::string::npos) << page;
    writer.Stop();
}

}  // namespace
