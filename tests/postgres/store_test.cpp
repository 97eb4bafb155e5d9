// The PostgreSQL store against a real server: what only a shared database
// shows (servers writing at once, the server going away), and texts the
// database itself would refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kBaseMs = 1797897600000;  // a whole hour

Event MakeEvent(const std::string& fingerprint, const std::string& uuid, int64_t receivedMs)
{
    Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = EventKind::kError;
    event.app = "vexil-agent";
    event.hostIp = "10.0.0.1";
    event.hostUuid = uuid;
    event.clientVersion = "7.1";
    event.hasCode = true;
    event.code = 5;
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

class PostgresStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.ok()) << m_server.error();
        m_store = Open();
        ASSERT_NE(m_store, nullptr);
    }

    std::unique_ptr<PostgresStore> Open()
    {
        std::string error;
        auto store = PostgresStore::Open(m_server.url(), m_blobs.path(), error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    PostgresServer m_server;
    TempDir m_blobs;
    std::unique_ptr<PostgresStore> m_store;
};

TEST_F(PostgresStoreTest, SchemaIsMigratedOnceAndANewerOneIsRefused)
{
    // A second server opening the same database finds it current.
    ASSERT_NE(Open(), nullptr);
    std::string error;
    auto connection = PgConnection::Open(m_server.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    PgResult rows;
    ASSERT_TRUE(connection->Run("SELECT version FROM schema_version ORDER BY version", PgParams(),
                                &rows, error))
        << error;
    ASSERT_EQ(PgRows(rows), 1);
    EXPECT_EQ(PgInt(rows, 0, 0), 1);

    ASSERT_TRUE(connection->Run("INSERT INTO schema_version VALUES (99, 0)", error)) << error;
    EXPECT_EQ(PostgresStore::Open(m_server.url(), m_blobs.path(), error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Two servers (two stores, each with its own connections), several writer
// threads each, batches that share issues and hosts: no count is lost and
// no batch fails.
TEST_F(PostgresStoreTest, ConcurrentServersLoseNoUpdate)
{
    auto second = Open();
    ASSERT_NE(second, nullptr);
    constexpr int kThreads = 3;
    constexpr int kBatches = 25;
    constexpr int kBatchSize = 16;
    const std::vector<std::string> fingerprints = {"fa", "fb", "fc", "fd", "fe"};

    std::atomic<int> failures{0};
    std::mutex mutex;
    std::set<int64_t> ids;
    std::map<std::string, int64_t> expectedCounts;
    std::map<std::string, std::set<std::string>> expectedHosts;
    std::map<int64_t, int64_t> expectedHours;
    std::vector<std::thread> threads;
    for (int server = 0; server < 2; ++server) {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, server, t] {
                PostgresStore& store = server == 0 ? *m_store : *second;
                for (int b = 0; b < kBatches; ++b) {
                    std::vector<Event> batch;
                    for (int i = 0; i < kBatchSize; ++i) {
                        const int n = (server * 7 + t * 3 + b * 5 + i) % 97;
                        batch.push_back(MakeEvent(fingerprints[n % fingerprints.size()],
                                                  "host-" + std::to_string(n % 11),
                                                  kBaseMs + (n % 3) * kHourMs + n));
                    }
                    std::string error;
                    if (!store.Append(batch, error)) {
                        ++failures;
                        ADD_FAILURE() << error;
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    for (const Event& event : batch) {
                        ids.insert(event.id);
                        ++expectedCounts[event.fingerprint];
                        expectedHosts[event.fingerprint].insert(event.hostUuid);
                        ++expectedHours[event.receivedMs / kHourMs * kHourMs];
                    }
                }
            });
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(ids.size(), size_t{2 * kThreads * kBatches * kBatchSize});

    std::string error;
    IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.total, static_cast<int64_t>(fingerprints.size()));
    for (const IssueRow& issue : page.issues) {
        EXPECT_EQ(issue.count, expectedCounts[issue.fingerprint]) << issue.fingerprint;
        EXPECT_EQ(issue.hosts, static_cast<int64_t>(expectedHosts[issue.fingerprint].size()))
            << issue.fingerprint;
        std::vector<std::pair<std::string, int64_t>> hosts;
        std::vector<std::string> versions;
        ASSERT_TRUE(m_store->IssueHosts(issue.id, hosts, versions, error)) << error;
        int64_t sum = 0;
        for (const auto& host : hosts) {
            sum += host.second;
        }
        EXPECT_EQ(sum, issue.count);
    }
    std::vector<Bucket> buckets;
    ASSERT_TRUE(m_store->Counts(0, "hour", kBaseMs, kBaseMs + 10 * kHourMs, buckets, error))
        << error;
    std::map<int64_t, int64_t> hours;
    for (const Bucket& bucket : buckets) {
        hours[bucket.startMs] = bucket.count;
    }
    EXPECT_EQ(hours, expectedHours);
    std::vector<HostRow> hostRows;
    ASSERT_TRUE(m_store->ListHosts(hostRows, error)) << error;
    int64_t byKind = 0;
    for (const HostRow& host : hostRows) {
        byKind += host.countsByKind.at("error");
    }
    EXPECT_EQ(byKind, static_cast<int64_t>(ids.size()));
}

// The database stopped: the store says so instead of claiming a batch, and
// when the database is back the same store writes again by itself.
TEST_F(PostgresStoreTest, ServerGoneThenBack)
{
    std::string error;
    std::vector<Event> first = {MakeEvent("f1", "u1", kBaseMs)};
    ASSERT_TRUE(m_store->Append(first, error)) << error;

    ASSERT_TRUE(m_server.Stop());
    std::vector<Event> lost = {MakeEvent("f1", "u1", kBaseMs + 1)};
    EXPECT_FALSE(m_store->Append(lost, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(lost[0].id, 0);
    IssuePage page;
    EXPECT_FALSE(m_store->ListIssues(IssueFilter(), page, error));

    ASSERT_TRUE(m_server.Start()) << m_server.error();
    std::vector<Event> again = {MakeEvent("f1", "u1", kBaseMs + 2)};
    ASSERT_TRUE(m_store->Append(again, error)) << error;
    ASSERT_TRUE(m_store->ListIssues(IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].count, 2);
}

// Texts a PostgreSQL text column cannot hold (invalid UTF-8, NUL) are
// stored with U+FFFD; the record itself byte for byte; SQL in a text is
// only text.
TEST_F(PostgresStoreTest, HostileTextsAreStoredAsText)
{
    Event event = MakeEvent("f1", "u\xff\xfe", kBaseMs);
    event.app = std::string("app\0x", 5) + "\xc3";
    event.title = "'); DROP TABLE events; -- 100%_\xed\xa0\x80";
    event.record = std::string("{\"logdata\":\"\xff\x00\xc3\x28\"}", 17);
    // Far larger than an index entry may be.
    event.clientVersion = std::string(1 << 20, 'v');
    event.hostIp = std::string(9000, '1');
    // A second host whose UUID differs only in bytes that become U+FFFD:
    // one host once stored, in one batch.
    Event twin = event;
    twin.hostUuid = "u\xfe\xff";
    std::vector<Event> batch = {event, twin};
    std::string error;
    ASSERT_TRUE(m_store->Append(batch, error)) << error;

    Event stored;
    ASSERT_TRUE(m_store->GetEvent(batch[0].id, stored, error)) << error;
    EXPECT_EQ(stored.record, event.record);
    EXPECT_EQ(stored.app, "app\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(stored.hostUuid, "u\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(stored.title, "'); DROP TABLE events; -- 100%_\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(stored.clientVersion, std::string(512, 'v'));
    EXPECT_EQ(stored.hostIp, std::string(512, '1'));

    std::vector<HostRow> hosts;
    ASSERT_TRUE(m_store->ListHosts(hosts, error)) << error;
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].countsByKind["error"], 2);

    // "%" and "_" in a search are themselves, not patterns.
    IssueFilter filter;
    filter.text = "100%_";
    IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
    EXPECT_EQ(page.total, 1);
    filter.text = "1%0";
    ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
    EXPECT_EQ(page.total, 0);
    StoreStats stats;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 2);
}

}  // namespace
