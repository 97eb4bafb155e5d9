// The store's sink on its own: the answer for each way a report can end,
// and that the bytes it reserved from the quota are given back whenever the
// report is not kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "MemoryStore.h"
#include "StorageQuota.h"
#include "StoreSink.h"
#include "StoreWriter.h"
#include "TempDir.h"

namespace {

std::string ErrorRecord(const std::string& errorNo)
{
    return R"({"type":"err_log","vm_id":"","app_name":"agent","identity_ip":"10.1.2.3",)"
           R"("error_no":)" +
           errorNo + R"(,"app_version":"5","logdata":"cannot open the queue","uuid":"u"})";
}

intake::AcceptedReport Report(const std::string& record)
{
    intake::AcceptedReport report;
    report.receivedMs = 1797724800000;
    report.peer = "10.0.0.7:4000";
    report.bodySize = record.size();
    report.plainSize = record.size();
    report.record.Parse(record.c_str());
    report.check = records::CheckRecord(report.record);
    return report;
}

// Keeps a report through a sink and waits (bounded) for its answer, which
// may come on the writer's thread.
intake::KeepResult KeepAndWait(ingest::StoreSink& sink, intake::AcceptedReport report)
{
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    intake::KeepResult result;
    sink.Keep(std::move(report), [&](intake::KeepResult r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(r);
        done = true;
        answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    return result;
}

class StoreSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_blobs.Open(m_dir.file("blobs"), error)) << error;
        store::StoreOptions options;
        options.location = m_dir.file("store");
        m_store = store::OpenStore(options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    ingest::StoreSinkOptions WithQuota()
    {
        ingest::StoreSinkOptions options;
        options.quota = &m_quota;
        return options;
    }

    TempDir m_dir;
    store::BlobStore m_blobs;
    std::unique_ptr<store::Store> m_store;
    ingest::StorageQuota m_quota{m_dir.path(), ingest::QuotaLimits{0, 0, 0}, 0};
};

TEST_F(StoreSinkTest, AKeptReportKeepsItsReservation)
{
    store::StoreWriter writer(*m_store);
    ingest::StoreSink sink(writer, m_blobs, WithQuota());
    const intake::KeepResult result = KeepAndWait(sink, Report(ErrorRecord("7")));
    EXPECT_EQ(result.status, 200) << result.message;
    EXPECT_GT(m_quota.usedBytes(), 0u);
}

// A store that cannot write at all, as with a lost connection or a locked
// database: every event of the batch would fail the same way.
class UnavailableStore : public MemoryStore {
public:
    using MemoryStore::MemoryStore;
    store::StoreStatus Append(std::vector<model::Event>&, std::string& error) override
    {
        error = "the database is locked";
        return store::StoreStatus::kUnavailable;
    }
};

TEST_F(StoreSinkTest, EveryReportNotKeptGivesItsBytesBackOnce)
{
    MemoryStore refusing(m_dir.file("refusing-blobs"));
    store::StoreWriter refusingWriter(refusing);
    UnavailableStore unavailable(m_dir.file("unavailable-blobs"));
    store::StoreWriter unavailableWriter(unavailable);
    store::StoreWriter stoppedWriter(*m_store);
    stoppedWriter.Stop();
    store::StoreWriter writer(*m_store);

    // Bytes other reports hold already: a release missed or made twice
    // leaves the quota off them, where a quota at zero would hide the second.
    constexpr uint64_t kHeld = 1 << 20;
    const struct {
        const char* what;
        store::StoreWriter& writer;
        std::string record;
        int status;
        const char* message;  // a part of the answer's text
    } cases[] = {
        {"a record that cannot become an event", writer, ErrorRecord(R"("seven")"), 400,
         "error_no"},
        // The agent would send the same event again: it is told why instead.
        {"a store that refuses the event", refusingWriter, ErrorRecord("7"), 400,
         "the store refused the report: not kept by this store"},
        {"a store that cannot write", unavailableWriter, ErrorRecord("7"), 503,
         "the database is locked"},
        {"a writer that takes no more", stoppedWriter, ErrorRecord("7"), 503, "busy"},
    };
    for (const auto& c : cases) {
        ingest::StorageQuota quota(m_dir.path(), ingest::QuotaLimits{0, 0, 0}, kHeld);
        ingest::StoreSinkOptions options;
        options.quota = &quota;
        ingest::StoreSink sink(c.writer, m_blobs, options);
        const intake::KeepResult result = KeepAndWait(sink, Report(c.record));
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos)
            << c.what << ": " << result.message;
        EXPECT_EQ(quota.usedBytes(), kHeld) << c.what;
    }
}

TEST_F(StoreSinkTest, AQuotaThatRefusesAnswersBeforeAnythingIsWritten)
{
    ingest::StorageQuota full(m_dir.path(), ingest::QuotaLimits{1, 0, 0}, 0);
    ingest::StoreSinkOptions options;
    options.quota = &full;
    store::StoreWriter writer(*m_store);
    ingest::StoreSink sink(writer, m_blobs, options);
    const intake::KeepResult result = KeepAndWait(sink, Report(ErrorRecord("7")));
    EXPECT_EQ(result.status, 429) << result.message;
    EXPECT_EQ(full.usedBytes(), 0u);
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 0);
}

}  // namespace
