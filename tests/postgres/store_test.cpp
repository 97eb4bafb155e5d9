// The PostgreSQL store against a real server: what only a shared database
// shows (servers writing at once, the server going away), its schema's
// migrations, and the title search done over bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The operator line names the database, never its password.
TEST(ShownLocationTest, HidesThePassword)
{
    const struct {
        const char* location;
        const char* shown;
    } cases[] = {
        {"postgresql://vexil:s3cr%40t@db:5432/vexil", "postgresql://vexil:***@db:5432/vexil"},
        {"postgres://vexil@db/vexil", "postgres://vexil@db/vexil"},
        {"postgresql://db/vexil?sslmode=require&password=pw&x=1",
         "postgresql://db/vexil?sslmode=require&password=***&x=1"},
        {"postgresql://u:p@db/vexil?password=q", "postgresql://u:***@db/vexil?password=***"},
        {"postgresql://db/vexil?application_name=xpassword=1",
         "postgresql://db/vexil?application_name=xpassword=1"},
        {"postgresql://db/a@b", "postgresql://db/a@b"},
        {"/srv/vexil/out", "/srv/vexil/out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShownLocation(c.location), c.shown) << c.location;
    }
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

    ASSERT_TRUE(connection->Run("UPDATE schema_version SET version = 99", error)) << error;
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
    // The store tries again at most once a second: the first writes after
    // the restart may still be refused, never claimed.
    bool stored = false;
    for (int attempt = 0; attempt < 100 && !stored; ++attempt) {
        std::vector<Event> again = {MakeEvent("f1", "u1", kBaseMs + 2)};
        stored = m_store->Append(again, error);
        EXPECT_EQ(again[0].id != 0, stored);
        if (!stored) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(stored) << error;
    ASSERT_TRUE(m_store->ListIssues(IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].count, 2);
}

// The title search folds ASCII letters and compares bytes: the escape form
// it folds in (\ooo for NUL and bytes past 0x7F, \\ for a backslash)
// never shows through as a match.
TEST_F(PostgresStoreTest, TitleSearchMatchesBytes)
{
    Event accented = MakeEvent("fa", "u1", kBaseMs);
    accented.title = "Disk \xC3\xA9\\crit\x01 FULL";
    Event nul = MakeEvent("fb", "u1", kBaseMs);
    nul.title = std::string("nul\0byte", 8);
    std::vector<Event> batch = {accented, nul};
    std::string error;
    ASSERT_TRUE(m_store->Append(batch, error)) << error;

    const struct {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"disk", {"fa"}}, {"full", {"fa"}}, {"\xC3\xA9", {"fa"}},
        {"\xC3\x89", {}},                // only ASCII letters fold
        {"303", {}},                     // 0xC3 in octal
        {"\\c", {"fa"}},  {"\\\\", {}},  // one backslash in the title, not two
        {"\x01", {"fa"}}, {"001", {}},      {std::string("l\0b", 3), {"fb"}},
        {"000", {}},      {"%", {}},
    };
    for (const auto& c : cases) {
        IssueFilter filter;
        filter.text = c.text;
        IssuePage page;
        ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
        std::vector<std::string> got;
        for (const IssueRow& issue : page.issues) {
            got.push_back(issue.fingerprint);
        }
        EXPECT_EQ(got, c.want) << "search for \"" << c.text << "\"";
    }
}

}  // namespace
