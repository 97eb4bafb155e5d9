// The store's sink on its own: the answer for each way a report can end,
// and that the bytes it reserved from the quota are given back whenever the
// report is not kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Encoding.h"
#include "HexText.h"
#include "MemoryStore.h"
#include "StorageQuota.h"
#include "StoreSink.h"
#include "StoreWriter.h"
#include "TempDir.h"
#include "Zlib.h"

namespace {

// Pastes errorNo into the JSON as it stands, so the caller chooses its type: 7 gives a number,
// while "seven" with its quotes gives a string, which the sink has to refuse.
std::string ErrorRecord(const std::string& errorNo)
{
    return R"({"type":"err_log","vm_id":"","app_name":"agent","identity_ip":"10.1.2.3",)"
           R"("error_no":)" +
           errorNo + R"(,"app_version":"5","logdata":"cannot open the queue","uuid":"u"})";
}

// The record declares zlib and Base64, so a caller compresses first and encodes second. The text
// is pasted without escaping: it must not hold quotes or backslashes, which Base64 never does.
std::string FileRecordOf(const std::string& logdata)
{
    return R"({"app_name":"agent","client_ip":"10.1.2.3","cur_version":"5","type":"log",)"
           R"("file_type":"core","logfile":"agent_b1_g2_core.7","base64":1,"vm_id":"",)"
           R"("uuid":"u","compress":"zlib","logdata":")" +
           logdata + "\"}";
}

// Several of the sink's pieces, and structure for a corruption to break.
std::string DumpContent()
{
    std::string content;
    // Stops at the first piece that reaches 3 MiB. The counter makes the pieces differ, and the
    // result is the same on each call. About 155,000 pieces are needed, which keeps i * 7919 near
    // 1.2 billion, within a 32-bit int; a much larger size would overflow it.
    for (int i = 0; content.size() < (3u << 20); ++i) {
        content += "thread " + std::to_string(i) + " frame ";
        content.push_back(static_cast<char>((i * 7919) % 256));
    }
    return content;
}

intake::AcceptedReport Report(const std::string& record)
{
    intake::AcceptedReport report;
    report.receivedMs = 1797724800000;
    report.peer = "10.0.0.7:4000";
    // Both sizes are the record's own length, as for a body that arrived uncompressed.
    report.bodySize = record.size();
    report.plainSize = record.size();
    report.record.Parse(record.c_str());
    // Reads the parsed document, so it has to come after Parse.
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
    // The callback may run on this thread before Keep returns, or later on another one. The flag
    // covers both: an answer given before the wait starts is found by the predicate and not lost.
    sink.Keep(std::move(report), [&](intake::KeepResult r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(r);
        done = true;
        // Notified with the lock still held, so the waiting function can't return and destroy the
        // condition variable while this call is using it.
        answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout is recorded as a failure, and the caller then gets a default result.
    EXPECT_TRUE(answered.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    return result;
}

class StoreSinkTest : public ::testing::Test {
protected:
    // Every entry of the blob directory, temporary files included.
    std::vector<std::string> BlobDirectory() const
    {
        // The iterator's order is unspecified, so compare the whole list only where at most one
        // entry is expected.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.file("blobs"))) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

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
        // The options hold a plain pointer, so the quota has to outlive the sink made from them.
        options.quota = &m_quota;
        return options;
    }

    // Must stay the first member: m_quota's initializer reads its path, and being destroyed last
    // it outlives the store and the blobs that live in it.
    TempDir m_dir;
    store::BlobStore m_blobs;
    std::unique_ptr<store::Store> m_store;
    // Limits of zero refuse nothing here: reports are kept under them, while a first limit of 1
    // makes the sink answer 429.
    ingest::StorageQuota m_quota{m_dir.path(), ingest::QuotaLimits{0, 0, 0}, 0};
};

TEST_F(StoreSinkTest, AKeptReportKeepsItsReservation)
{
    // Declared before the sink that uses it, so it is destroyed after the sink.
    store::StoreWriter writer(*m_store);
    ingest::StoreSink sink(writer, m_blobs, WithQuota());
    const intake::KeepResult result = KeepAndWait(sink, Report(ErrorRecord("7")));
    EXPECT_EQ(result.status, 200) << result.message;
    // Only says that something stays reserved, so the test doesn't depend on how a record's size
    // is counted.
    EXPECT_GT(m_quota.usedBytes(), 0u);
}

// A store that cannot write at all, as with a lost connection or a locked
// database: every event of the batch would fail the same way.
class UnavailableStore : public MemoryStore {
public:
    using MemoryStore::MemoryStore;
    // Fails for the whole batch and leaves the events untouched. The text matters as well, since
    // the 503 answer has to carry it.
    store::StoreStatus Append(std::vector<model::Event>&, std::string& error) override
    {
        error = "the database is locked";
        return store::StoreStatus::kUnavailable;
    }
};

TEST_F(StoreSinkTest, EveryReportNotKeptGivesItsBytesBackOnce)
{
    // Three ways for the store's side to fail: a store that refuses the event, one that can't
    // write, and a writer stopped before the first report. The last row set up here, a working
    // writer, serves the record that fails earlier.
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
        // A reference, so each row picks one of the writers above, which have to outlive the
        // table.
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
        // A new quota for each row, so that a wrong count in one doesn't shift the figure expected
        // in the next.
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
    // The first limit is a single byte, less than any record, so the reservation itself is
    // refused.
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
    // The store is asked as well: an answer of 429 alone would not show that no event was written.
    EXPECT_EQ(stats.events, 0);
}

TEST_F(StoreSinkTest, ADumpIsStoredAsItsContentUnderItsDigest)
{
    const std::string content = DumpContent();
    store::StoreWriter writer(*m_store);
    ingest::StoreSink sink(writer, m_blobs, WithQuota());
    const intake::KeepResult result =
        KeepAndWait(sink, Report(FileRecordOf(codec::ToBase64(codec::ZlibCompress(content)))));
    ASSERT_EQ(result.status, 200) << result.message;

    // The digest is taken over the plain content, not over the compressed or encoded form that was
    // sent.
    const std::string sha256 = text::Sha256Hex(content);
    // Comparing the whole listing also shows that no temporary file is left beside the blob.
    EXPECT_EQ(BlobDirectory(), std::vector<std::string>{sha256});
    std::ifstream file(m_dir.file("blobs/" + sha256), std::ios::binary);
    std::ostringstream stored;
    stored << file.rdbuf();
    // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints two sizes and not megabytes of
    // binary text.
    EXPECT_TRUE(stored.str() == content)
        << "stored " << stored.str().size() << " bytes of " << content.size();
    std::vector<model::Event> events;
    std::string error;
    store::EventFilter filter;
    ASSERT_TRUE(m_store->ListEvents(filter, events, error)) << error;
    // Has to stop the test on a mismatch, since events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].blobSha256, sha256);
    EXPECT_EQ(events[0].blobSize, static_cast<int64_t>(content.size()));
    // At least the content's size, which leaves room for what the quota counts besides it.
    EXPECT_GE(m_quota.usedBytes(), content.size());
}

// A fault anywhere in the content, or content past the bound: 400, and
// nothing of it stays, neither a temporary file nor a blob nor the quota.
TEST_F(StoreSinkTest, ARefusedDumpLeavesNothingBehind)
{
    const std::string content = DumpContent();
    const std::string stream = codec::ZlibCompress(content);
    const std::string base64 = codec::ToBase64(stream);
    std::string badCharacter = base64;
    // '#' is outside the Base64 alphabet. Placed halfway, it is met only after a good part of the
    // content has been decoded.
    badCharacter[base64.size() / 2] = '#';
    std::string altered = stream;
    // XOR with a value other than zero always changes the byte, so the stream is surely altered,
    // and late enough that much of it inflates first.
    altered[stream.size() * 3 / 4] = static_cast<char>(altered[stream.size() * 3 / 4] ^ 0x11);
    const struct {
        const char* what;
        std::string logdata;
        // The inflate limit for the row. 1u << 30 is 1 GiB, far above the 3 MiB content, so it
        // plays no part in the rows with damaged data. The last row sends intact data with a limit
        // one byte too small, so the limit alone causes the refusal, under the same message as a
        // damaged stream. In the row cut short, three characters are taken off a padded length
        // divisible by four, which leaves a remainder of one that no Base64 text can have.
        size_t bound;
        const char* message;
    } cases[] = {
        {"Base64 broken halfway", badCharacter, 1u << 30, "not Base64"},
        {"Base64 cut short", base64.substr(0, base64.size() - 3), 1u << 30, "not Base64"},
        {"the zlib stream cut halfway", codec::ToBase64(stream.substr(0, stream.size() / 2)),
         1u << 30, "not a zlib stream"},
        {"the zlib stream altered late", codec::ToBase64(altered), 1u << 30, "not a zlib stream"},
        {"one byte past the inflate bound", base64, content.size() - 1, "not a zlib stream"},
    };
    constexpr uint64_t kHeld = 1 << 20;
    for (const auto& c : cases) {
        ingest::StorageQuota quota(m_dir.path(), ingest::QuotaLimits{0, 0, 0}, kHeld);
        ingest::StoreSinkOptions options;
        options.quota = &quota;
        options.maxInflated = c.bound;
        store::StoreWriter writer(*m_store);
        ingest::StoreSink sink(writer, m_blobs, options);
        const intake::KeepResult result = KeepAndWait(sink, Report(FileRecordOf(c.logdata)));
        EXPECT_EQ(result.status, 400) << c.what << ": " << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos)
            << c.what << ": " << result.message;
        // The blob directory is shared by all rows, so a file left by one would fail the later
        // ones too.
        EXPECT_TRUE(BlobDirectory().empty()) << c.what << ": " << BlobDirectory().size();
        EXPECT_EQ(quota.usedBytes(), kHeld) << c.what;
    }
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    // Checked once after the loop, as all rows write to the same store.
    EXPECT_EQ(stats.events, 0);
}

TEST_F(StoreSinkTest, ADumpTheQuotaRefusesLeavesNoFile)
{
    // 1000 bytes can't hold a content of more than 3 MiB. The data itself is valid, so the quota
    // is the only reason to refuse.
    ingest::StorageQuota full(m_dir.path(), ingest::QuotaLimits{1000, 0, 0}, 0);
    ingest::StoreSinkOptions options;
    options.quota = &full;
    store::StoreWriter writer(*m_store);
    ingest::StoreSink sink(writer, m_blobs, options);
    const intake::KeepResult result = KeepAndWait(
        sink, Report(FileRecordOf(codec::ToBase64(codec::ZlibCompress(DumpContent())))));
    EXPECT_EQ(result.status, 429) << result.message;
    EXPECT_EQ(full.usedBytes(), 0u);
    // The content may be on disk in a temporary file before its size is known, so refusing the
    // reservation also has to remove that file.
    EXPECT_TRUE(BlobDirectory().empty()) << BlobDirectory().size();
}

}  // namespace
