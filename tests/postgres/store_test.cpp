// The PostgreSQL store against a real server: what only a shared database
// shows (servers writing at once, the server going away, a session holding
// a lock), its schema's migrations, and the title search done over bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "PostgresConnection.h"
#include "PostgresSchema.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

using namespace store;
using namespace store::postgres;

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kBaseMs = 1797897600000;  // a whole hour

model::Event MakeEvent(const std::string& fingerprint, const std::string& uuid, int64_t receivedMs)
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = model::EventKind::kError;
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

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A session that takes a table lock in a transaction and keeps it, as a
// stuck client or an operator's psql would. It ends itself after 20 s in
// any case (set here, not by the bounds under test): a store that waited
// for ever would fail the test rather than hang it.
class LockHolder {
public:
    LockHolder(const std::string& url, const std::string& lock)
    {
        std::string error;
        m_connection = store::postgres::PgConnection::Open(url, error);
        EXPECT_NE(m_connection, nullptr) << error;
        m_held = m_connection != nullptr &&
                 m_connection->Run(
                     "SET idle_in_transaction_session_timeout = '20s'; BEGIN; " + lock, error);
        EXPECT_TRUE(m_held) << error;
    }
    ~LockHolder() { Release(); }

    void Release()
    {
        std::string error;
        if (m_held && !m_connection->Run("ROLLBACK", error)) {
            ADD_FAILURE() << error;
        }
        m_held = false;
    }

private:
    std::unique_ptr<store::postgres::PgConnection> m_connection;
    bool m_held = false;
};

store::postgres::PgSessionBounds Bounds(int statementMs, int lockMs)
{
    store::postgres::PgSessionBounds bounds;
    bounds.statementMs = statementMs;
    bounds.lockMs = lockMs;
    return bounds;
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
        EXPECT_EQ(store::ShownLocation(c.location), c.shown) << c.location;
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

    std::unique_ptr<store::postgres::PostgresStore> Open(
        const store::postgres::PgSessionBounds& bounds = store::postgres::PgSessionBounds())
    {
        std::string error;
        auto store =
            store::postgres::PostgresStore::Open(m_server.url(), m_blobs.path(), error, bounds);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    PostgresServer m_server;
    TempDir m_blobs;
    std::unique_ptr<store::postgres::PostgresStore> m_store;
};

TEST_F(PostgresStoreTest, SchemaIsMigratedOnceAndANewerOneIsRefused)
{
    // A second server opening the same database finds it current.
    ASSERT_NE(Open(), nullptr);
    std::string error;
    auto connection = store::postgres::PgConnection::Open(m_server.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    store::postgres::PgResult rows;
    ASSERT_TRUE(connection->Run("SELECT version FROM schema_version ORDER BY version",
                                store::postgres::PgParams(), &rows, error))
        << error;
    ASSERT_EQ(store::postgres::PgRows(rows), 1);
    EXPECT_EQ(store::postgres::PgInt(rows, 0, 0), store::postgres::PostgresSchemaVersion());

    ASSERT_TRUE(connection->Run("UPDATE schema_version SET version = 99", error)) << error;
    EXPECT_EQ(store::postgres::PostgresStore::Open(m_server.url(), m_blobs.path(), error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// A database of the version before full-text search, with an issue and
// its events, migrates with the issue found by a word of its first record.
TEST_F(PostgresStoreTest, ADatabaseFromBeforeSearchMigratesWithItsIssuesFound)
{
    const std::vector<std::string>& steps = store::postgres::PostgresMigrations();
    size_t before = 0;
    while (before < steps.size() &&
           steps[before].find("TABLE IF NOT EXISTS issue_search") == std::string::npos) {
        ++before;
    }
    ASSERT_LT(before, steps.size());
    std::string error;
    auto admin = store::postgres::PgConnection::Open(m_server.url(), error);
    ASSERT_NE(admin, nullptr) << error;
    ASSERT_TRUE(admin->Run("CREATE DATABASE before_search", error)) << error;
    {
        auto old = store::postgres::PgConnection::Open(m_server.url("before_search"), error);
        ASSERT_NE(old, nullptr) << error;
        ASSERT_TRUE(
            old->Run("CREATE TABLE schema_version (version INTEGER NOT NULL); "
                     "INSERT INTO schema_version VALUES (" +
                         std::to_string(before) + ")",
                     error))
            << error;
        for (size_t step = 0; step < before; ++step) {
            ASSERT_TRUE(old->Run(steps[step], error)) << error;
        }
        ASSERT_TRUE(old->Run(R"sql(
SELECT events_partition(1000);
INSERT INTO hosts VALUES (1, 'h', 'h', '10.0.0.1', 1000, 2000);
INSERT INTO issues VALUES (7, 'fp', 'crash', 'scanner', 'SIGSEGV in Scanner::Run', 1000, 2000,
  2, 1, 'open', false, 0);
INSERT INTO events (id, received_ms, peer, kind, app, host_id, host_ip, host_uuid,
  client_version, has_code, code, title, fingerprint, grouping_version, issue_id, blob_sha256,
  blob_size, file_name, record, body_size, analysis, analysis_status, linked_event_id)
VALUES (1, 1000, 'p', 'crash', 'scanner', 1, '10.0.0.1', 'h', '5.2', false, 0,
  'SIGSEGV in Scanner::Run', 'fp', 1, 7, '', 0, '',
  convert_to('{"type":"clientcrash","backtrace":"#0 Scanner::Run\n#1 RuleEngine::Apply"}', 'UTF8'),
  10, '', '', 0),
  (2, 2000, 'p', 'crash', 'scanner', 1, '10.0.0.1', 'h', '5.2', false, 0,
  'SIGSEGV in Scanner::Run', 'fp', 1, 7, '', 0, '', convert_to('{"type":"clientcrash"}', 'UTF8'),
  10, '', '', 0);
INSERT INTO issue_hosts VALUES (7, 1, 2, 2000);
INSERT INTO issue_versions VALUES (7, '5.2', 2);
)sql",
                             error))
            << error;
    }
    auto migrated =
        store::postgres::PostgresStore::Open(m_server.url("before_search"), m_blobs.path(), error);
    ASSERT_NE(migrated, nullptr) << error;
    store::IssueFilter filter;
    filter.words = {"RuleEngine"};
    store::IssuePage page;
    ASSERT_TRUE(migrated->ListIssues(filter, page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].id, 7);
    EXPECT_EQ(page.issues[0].count, 2);
    filter.words.clear();
    filter.versionBounds = {{">=", "5"}};
    ASSERT_TRUE(migrated->ListIssues(filter, page, error)) << error;
    EXPECT_EQ(page.total, 1);
}

// A database written before triage: the steps before the one that brings
// the issue history, with a resolved issue, as such a program left it.
TEST_F(PostgresStoreTest, AStoreFromBeforeTriageMigratesAndKeepsItsIssues)
{
    m_store.reset();
    const std::vector<std::string>& steps = store::postgres::PostgresMigrations();
    size_t triageStep = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].find("CREATE TABLE issue_history") != std::string::npos) {
            triageStep = i;
        }
    }
    ASSERT_LT(triageStep, steps.size());
    std::string error;
    auto connection = store::postgres::PgConnection::Open(m_server.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    ASSERT_TRUE(connection->Run("DROP SCHEMA public CASCADE; CREATE SCHEMA public", error))
        << error;
    ASSERT_TRUE(connection->Run("CREATE TABLE schema_version (version INTEGER NOT NULL)", error))
        << error;
    for (size_t i = 0; i < triageStep; ++i) {
        ASSERT_TRUE(connection->Run(steps[i], error)) << i << ": " << error;
    }
    ASSERT_TRUE(connection->Run(
        "INSERT INTO schema_version VALUES (" + std::to_string(triageStep) +
            "); INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, last_seen_ms,"
            " event_count, host_count, status, regression, resolved_ms) VALUES ('fp'::bytea,"
            " 'error', 'scan'::bytea, 'old title'::bytea, 1000, 2000, 1, 1, 'resolved', false,"
            " 3000)",
        error))
        << error;
    m_store = Open();
    ASSERT_NE(m_store, nullptr);
    store::IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(store::IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.total, 1);
    const store::IssueRow& issue = page.issues[0];
    EXPECT_EQ(issue.title, "old title");
    EXPECT_EQ(issue.status, "resolved");
    EXPECT_EQ(issue.resolvedMs, 3000);
    EXPECT_EQ(issue.resolvedInVersion, "");
    store::TriageChange assign;
    assign.action = "assign";
    assign.actor = "max";
    assign.atMs = 4000;
    assign.assignee = "max";
    int64_t changed = 0;
    ASSERT_TRUE(m_store->TriageIssues({issue.id}, assign, changed, error)) << error;
    EXPECT_EQ(changed, 1);
    std::vector<store::IssueHistoryRow> history;
    ASSERT_TRUE(m_store->IssueHistory(issue.id, history, error)) << error;
    EXPECT_EQ(history.size(), 1u);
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
                store::postgres::PostgresStore& store = server == 0 ? *m_store : *second;
                for (int b = 0; b < kBatches; ++b) {
                    std::vector<model::Event> batch;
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
                    for (const model::Event& event : batch) {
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
    store::IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(store::IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.total, static_cast<int64_t>(fingerprints.size()));
    for (const store::IssueRow& issue : page.issues) {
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
    std::vector<store::Bucket> buckets;
    ASSERT_TRUE(m_store->Counts(0, "hour", kBaseMs, kBaseMs + 10 * kHourMs, buckets, error))
        << error;
    std::map<int64_t, int64_t> hours;
    for (const store::Bucket& bucket : buckets) {
        hours[bucket.startMs] = bucket.count;
    }
    EXPECT_EQ(hours, expectedHours);
    std::vector<store::HostRow> hostRows;
    ASSERT_TRUE(m_store->ListHosts(hostRows, error)) << error;
    int64_t byKind = 0;
    for (const store::HostRow& host : hostRows) {
        byKind += host.countsByKind.at("error");
    }
    EXPECT_EQ(byKind, static_cast<int64_t>(ids.size()));
}

// The database stopped: the store says so instead of claiming a batch, and
// when the database is back the same store writes again by itself.
TEST_F(PostgresStoreTest, ServerGoneThenBack)
{
    std::string error;
    std::vector<model::Event> first = {MakeEvent("f1", "u1", kBaseMs)};
    ASSERT_TRUE(m_store->Append(first, error)) << error;

    ASSERT_TRUE(m_server.Stop());
    std::vector<model::Event> lost = {MakeEvent("f1", "u1", kBaseMs + 1)};
    EXPECT_FALSE(m_store->Append(lost, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(lost[0].id, 0);
    store::IssuePage page;
    EXPECT_FALSE(m_store->ListIssues(store::IssueFilter(), page, error));

    ASSERT_TRUE(m_server.Start()) << m_server.error();
    // The store tries again at most once a second: the first writes after
    // the restart may still be refused, never claimed.
    bool stored = false;
    for (int attempt = 0; attempt < 100 && !stored; ++attempt) {
        std::vector<model::Event> again = {MakeEvent("f1", "u1", kBaseMs + 2)};
        stored = m_store->Append(again, error).stored();
        EXPECT_EQ(again[0].id != 0, stored);
        if (!stored) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(stored) << error;
    ASSERT_TRUE(m_store->ListIssues(store::IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].count, 2);
}

// Each transaction of the store gets its bounds, unless the operator chose a
// value for the role, the database or in the URL's options; the session is
// left as it was, so that a pooler in transaction mode hands no setting of
// ours to the next transaction, whoever's it is.
TEST_F(PostgresStoreTest, SessionBoundsAreSetUnlessTheOperatorChoseThem)
{
    const struct {
        const char* what;
        std::string url;
        std::string setting;  // run before connecting, undone after
        std::string undo;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"the store's own",
         m_server.url(),
         "",
         "",
         {{"statement_timeout", "30s"},
          {"lock_timeout", "10s"},
          {"idle_in_transaction_session_timeout", "1min"},
          {"jit", "off"}}},
        {"the URL's options",
         m_server.url() + "?options=-c%20statement_timeout%3D5min",
         "",
         "",
         {{"statement_timeout", "5min"}, {"lock_timeout", "10s"}}},
        {"the database's",
         m_server.url(),
         "ALTER DATABASE vexil SET lock_timeout = '7s'",
         "ALTER DATABASE vexil RESET lock_timeout",
         {{"statement_timeout", "30s"}, {"lock_timeout", "7s"}}},
        {"the role's",
         m_server.url(),
         "ALTER ROLE postgres SET jit = on",
         "ALTER ROLE postgres RESET jit",
         {{"jit", "on"}, {"statement_timeout", "30s"}}},
    };
    std::string error;
    auto admin = store::postgres::PgConnection::Open(m_server.url(), error);
    ASSERT_NE(admin, nullptr) << error;
    for (const auto& c : cases) {
        if (!c.setting.empty()) {
            ASSERT_TRUE(admin->Run(c.setting, error)) << error;
        }
        auto connection = store::postgres::PgConnection::Open(c.url, error);
        ASSERT_NE(connection, nullptr) << c.what << ": " << error;
        std::map<std::string, std::string> before;
        for (const auto& want : c.want) {
            PgResult rows;
            ASSERT_TRUE(connection->Run("SHOW " + want.first, PgParams(), &rows, error)) << error;
            before[want.first] = PgText(rows, 0, 0);
        }
        if (c.setting.empty() && c.url == m_server.url()) {
            // The server's defaults: nothing of ours on the session itself.
            EXPECT_EQ(before["statement_timeout"], "0");
            EXPECT_EQ(before["lock_timeout"], "0");
            EXPECT_EQ(before["idle_in_transaction_session_timeout"], "0");
        }
        ASSERT_TRUE(connection->Begin(error)) << error;
        for (const auto& want : c.want) {
            store::postgres::PgResult rows;
            ASSERT_TRUE(
                connection->Run("SHOW " + want.first, store::postgres::PgParams(), &rows, error))
                << error;
            EXPECT_EQ(store::postgres::PgText(rows, 0, 0), want.second)
                << c.what << ": " << want.first;
        }
        ASSERT_TRUE(connection->Run("ROLLBACK", error)) << error;
        for (const auto& want : c.want) {
            PgResult rows;
            ASSERT_TRUE(connection->Run("SHOW " + want.first, PgParams(), &rows, error)) << error;
            EXPECT_EQ(PgText(rows, 0, 0), before[want.first])
                << c.what << ": " << want.first << " stayed on the session";
        }
        if (!c.undo.empty()) {
            ASSERT_TRUE(admin->Run(c.undo, error)) << error;
        }
    }
}

// A write or a read behind a lock another session holds fails at the bound,
// saying which bound it was, and nothing of the batch is kept; once the lock
// is gone the same store works again.
TEST_F(PostgresStoreTest, AWaitBehindALockEndsAtTheBound)
{
    const struct {
        const char* what;
        store::postgres::PgSessionBounds bounds;
        const char* lock;
        bool write;
        const char* says;
    } cases[] = {
        {"a write, lock bound", Bounds(0, 1000), "LOCK TABLE events IN SHARE MODE", true,
         "lock timeout"},
        {"a write, statement bound", Bounds(1000, 0), "LOCK TABLE issues IN SHARE MODE", true,
         "statement timeout"},
        {"a read, lock bound", Bounds(0, 1000), "LOCK TABLE issues IN ACCESS EXCLUSIVE MODE", false,
         "lock timeout"},
    };
    int64_t stored = 0;
    for (const auto& c : cases) {
        auto store = Open(c.bounds);
        ASSERT_NE(store, nullptr);
        const auto attempt = [&](std::string& error) {
            if (!c.write) {
                store::IssuePage page;
                return store->ListIssues(store::IssueFilter(), page, error);
            }
            std::vector<model::Event> batch = {MakeEvent("fl", "u1", kBaseMs),
                                               MakeEvent("fm", "u2", kBaseMs + 1)};
            const store::StoreStatus status = store->Append(batch, error);
            const bool ok = status.stored();
            // A lock or bound is the database's state: the receiver's
            // writer fails such a batch at once.
            EXPECT_TRUE(ok || status.unavailable()) << c.what;
            EXPECT_EQ(batch[0].id != 0, ok) << c.what;
            EXPECT_EQ(batch[1].issueId != 0, ok) << c.what;
            stored += ok ? 2 : 0;
            return ok;
        };
        LockHolder holder(m_server.url(), c.lock);
        std::string error;
        const auto start = Clock::now();
        EXPECT_FALSE(attempt(error)) << c.what;
        const double waited = SecondsSince(start);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        // Not before the bound; well before the store's defaults (10 s, 30 s).
        EXPECT_GE(waited, 0.9) << c.what;
        EXPECT_LT(waited, 8.0) << c.what;

        holder.Release();
        EXPECT_TRUE(attempt(error)) << c.what << ": " << error;
    }
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, stored);
    EXPECT_EQ(stored, 4);
}

// Pruning and regrouping may take longer than a session's statement bound:
// behind a lock held longer than it, they wait and finish. The bound then
// holds again on the connection they used (the pool gives the last one
// back first). Each case stores three events; pruning removes them all.
TEST_F(PostgresStoreTest, MaintenanceOutlastsTheStatementBound)
{
    const struct {
        const char* what;
        const char* lock;
        std::function<bool(store::postgres::PostgresStore&, std::string&)> run;
    } cases[] = {
        {"prune", "LOCK TABLE events IN SHARE MODE",
         [](store::postgres::PostgresStore& store, std::string& error) {
             store::PrunePolicy policy;
             policy.retainDays = 1;
             store::PruneResult result;
             const bool ok = store.Prune(policy, kBaseMs + 10 * 24 * kHourMs, result, error);
             EXPECT_EQ(result.eventsRemoved, 3);
             return ok;
         }},
        {"regroup", "LOCK TABLE issues IN SHARE MODE",
         [](store::postgres::PostgresStore& store, std::string& error) {
             int64_t changed = 0;
             const bool ok = store.Regroup([](model::Event& event) { event.groupingVersion = 2; },
                                           changed, error);
             EXPECT_EQ(changed, 3);
             return ok;
         }},
    };
    auto store = Open(Bounds(300, 0));
    ASSERT_NE(store, nullptr);
    for (const auto& c : cases) {
        std::string error;
        std::vector<model::Event> batch = {MakeEvent("fa", "u1", kBaseMs),
                                           MakeEvent("fb", "u1", kBaseMs),
                                           MakeEvent("fa", "u2", kBaseMs + 1)};
        ASSERT_TRUE(store->Append(batch, error)) << error;

        auto holder = std::make_unique<LockHolder>(m_server.url(), c.lock);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            holder->Release();
        });
        const auto start = Clock::now();
        const bool ok = c.run(*store, error);
        const double waited = SecondsSince(start);
        release.join();
        EXPECT_TRUE(ok) << c.what << ": " << error;
        EXPECT_GE(waited, 1.0) << c.what << " did not wait for the lock";

        LockHolder again(m_server.url(), c.lock);
        std::vector<model::Event> late = {MakeEvent("fa", "u1", kBaseMs + 2)};
        EXPECT_FALSE(store->Append(late, error)) << c.what;
        EXPECT_NE(error.find("statement timeout"), std::string::npos) << c.what << ": " << error;
    }
}

// A database process that stops answering altogether (stopped, or its disk
// hung), where no bound of the server's own can fire: the store gives its
// connection up after the statement bound and a margin, and writes on a
// fresh one. Without that the write would wait for ever: a watchdog lets
// the process go on after 40 s, so that the test fails instead.
TEST_F(PostgresStoreTest, ADatabaseProcessThatStopsAnsweringIsGivenUp)
{
    std::string error;
    auto store = store::postgres::PostgresStore::Open(
        m_server.url() + "?application_name=vexil-stalled", m_blobs.path(), error, Bounds(1000, 0));
    ASSERT_NE(store, nullptr) << error;
    std::vector<model::Event> first = {MakeEvent("fs", "u1", kBaseMs)};
    ASSERT_TRUE(store->Append(first, error)) << error;

    auto admin = store::postgres::PgConnection::Open(m_server.url(), error);
    ASSERT_NE(admin, nullptr) << error;
    store::postgres::PgResult rows;
    ASSERT_TRUE(
        admin->Run("SELECT pid FROM pg_stat_activity WHERE application_name ="
                   " 'vexil-stalled'",
                   store::postgres::PgParams(), &rows, error))
        << error;
    ASSERT_GT(store::postgres::PgRows(rows), 0);
    std::vector<pid_t> stalled;
    for (int i = 0; i < store::postgres::PgRows(rows); ++i) {
        stalled.push_back(static_cast<pid_t>(store::postgres::PgInt(rows, i, 0)));
        ASSERT_EQ(::kill(stalled.back(), SIGSTOP), 0);
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait_for(lock, std::chrono::seconds(40), [&] { return done; });
        for (const pid_t pid : stalled) {
            ::kill(pid, SIGCONT);
        }
    });

    const auto start = Clock::now();
    std::vector<model::Event> second = {MakeEvent("fs", "u1", kBaseMs + 1)};
    const bool stored = store->Append(second, error).stored();
    const double waited = SecondsSince(start);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    EXPECT_TRUE(stored) << error;
    // The bound (1 s) and the margin (10 s), not the watchdog's 40 s.
    EXPECT_GE(waited, 10.0);
    EXPECT_LT(waited, 30.0);
    store::IssuePage page;
    ASSERT_TRUE(store->ListIssues(store::IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].count, 2);
}

// The title search folds ASCII letters and compares bytes: the escape form
// it folds in (\ooo for NUL and bytes past 0x7F, \\ for a backslash)
// never shows through as a match.
TEST_F(PostgresStoreTest, TitleSearchMatchesBytes)
{
    model::Event accented = MakeEvent("fa", "u1", kBaseMs);
    accented.title = "Disk \xC3\xA9\\crit\x01 FULL";
    model::Event nul = MakeEvent("fb", "u1", kBaseMs);
    nul.title = std::string("nul\0byte", 8);
    std::vector<model::Event> batch = {accented, nul};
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
        store::IssueFilter filter;
        filter.text = c.text;
        store::IssuePage page;
        ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
        std::vector<std::string> got;
        for (const store::IssueRow& issue : page.issues) {
            got.push_back(issue.fingerprint);
        }
        EXPECT_EQ(got, c.want) << "search for \"" << c.text << "\"";
    }
}

}  // namespace

namespace {

// Servers sharing a store take turns pruning: no pass while another
// session's pass holds the lock (and an operator's prune is refused then),
// and a pass that ran is not run again within its period, by this server
// or another.
// A batch writes its issues in the order of their fingerprints (the order
// every writer locks them in), yet new issues are numbered in the order their
// first events came, and events in theirs; a known issue keeps its id.
TEST_F(PostgresStoreTest, IdsFollowTheOrderEventsCameIn)
{
    std::string error;
    std::vector<model::Event> known = {MakeEvent("fb-known", "u1", kBaseMs)};
    ASSERT_TRUE(m_store->Append(known, error)) << error;
    std::vector<model::Event> batch = {
        MakeEvent("fz", "u2", kBaseMs + 1), MakeEvent("fb-known", "u1", kBaseMs + 2),
        MakeEvent("fa", "u3", kBaseMs + 3), MakeEvent("fz", "u3", kBaseMs + 4),
        MakeEvent("fm", "u1", kBaseMs + 5)};
    ASSERT_TRUE(m_store->Append(batch, error)) << error;
    EXPECT_EQ(batch[1].issueId, known[0].issueId);
    EXPECT_EQ(batch[3].issueId, batch[0].issueId);
    EXPECT_GT(batch[0].issueId, known[0].issueId);
    EXPECT_LT(batch[0].issueId, batch[2].issueId);  // fz came before fa
    EXPECT_LT(batch[2].issueId, batch[4].issueId);
    for (size_t i = 1; i < batch.size(); ++i) {
        EXPECT_GT(batch[i].id, batch[i - 1].id) << i;
    }
    for (const model::Event& sent : batch) {
        model::Event stored;
        ASSERT_TRUE(m_store->GetEvent(sent.id, stored, error)) << error;
        EXPECT_EQ(stored.fingerprint, sent.fingerprint);
        EXPECT_EQ(stored.issueId, sent.issueId);
        EXPECT_EQ(stored.receivedMs, sent.receivedMs);
    }
}

TEST_F(PostgresStoreTest, PruningPassesTakeTurns)
{
    auto other = Open();
    ASSERT_NE(other, nullptr);
    const int64_t now = 1767225600000;  // 2026-01-01
    const int64_t period = 60000;
    PrunePolicy policy;
    PruneResult result;
    std::string error;
    bool ran = true;

    auto holder = PgConnection::Open(m_server.url(), error);
    ASSERT_NE(holder, nullptr) << error;
    ASSERT_TRUE(holder->Run("BEGIN; SELECT pg_advisory_xact_lock(7731405913)", error)) << error;
    ASSERT_TRUE(m_store->PruneInTurn(policy, now, period, ran, result, error)) << error;
    EXPECT_FALSE(ran);
    EXPECT_FALSE(m_store->Prune(policy, now, result, error));
    EXPECT_NE(error.find("another server is pruning"), std::string::npos) << error;
    ASSERT_TRUE(holder->Run("ROLLBACK", error)) << error;

    ASSERT_TRUE(m_store->PruneInTurn(policy, now, period, ran, result, error)) << error;
    EXPECT_TRUE(ran);
    ASSERT_TRUE(other->PruneInTurn(policy, now + period / 2, period, ran, result, error)) << error;
    EXPECT_FALSE(ran) << "a pass ran again within its period";
    ASSERT_TRUE(other->PruneInTurn(policy, now + period, period, ran, result, error)) << error;
    EXPECT_TRUE(ran);

    PgResult rows;
    ASSERT_TRUE(
        holder->Run("SELECT started_ms FROM prune_passes ORDER BY 1", PgParams(), &rows, error))
        << error;
    ASSERT_EQ(PgRows(rows), 2);
    EXPECT_EQ(PgInt(rows, 0, 0), now);
    EXPECT_EQ(PgInt(rows, 1, 0), now + period);
}

}  // namespace
