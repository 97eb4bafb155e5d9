// What only the SQLite backend has: the file, its mode and schema version,
// and the content files beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "HexText.h"
#include "SqliteSchema.h"
#include "SqliteStore.h"
#include "TempDir.h"

namespace {

std::string QueryText(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
}

TEST(SqliteStore, CreatesAPrivateWalDatabaseAtTheCurrentSchemaVersion)
{
    TempDir dir;
    std::string error;
    store::StoreOptions options;
    options.location = dir.file("store");
    {
        std::unique_ptr<store::Store> store = store::OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
    }
    const std::string db = dir.file("store/reports.db");
    struct stat info;
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("store/blobs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
    // Incremental: pruning gives free pages back to the file system.
    EXPECT_EQ(QueryText(db, "PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(QueryText(db, "SELECT version FROM schema_version"),
              std::to_string(store::sqlite::SqliteMigrations().size()));
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM schema_version"), "1");

    // Opening again migrates nothing and keeps one version row.
    std::unique_ptr<store::Store> again = store::OpenStore(options, error);
    ASSERT_NE(again, nullptr) << error;
    again.reset();
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM schema_version"), "1");

    // A database from a newer program is refused, not changed.
    QueryText(db, "UPDATE schema_version SET version = 999");
    EXPECT_EQ(store::OpenStore(options, error), nullptr);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_EQ(QueryText(db, "SELECT version FROM schema_version"), "999");
}

// Runs sql on the database at path; false with the error in message.
bool Execute(const std::string& path, const std::string& sql, std::string& message)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        message = "cannot open " + path;
        sqlite3_close(db);
        return false;
    }
    char* failure = nullptr;
    const bool ran = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &failure) == SQLITE_OK;
    if (!ran) {
        message = failure != nullptr ? failure : "failed";
    }
    sqlite3_free(failure);
    sqlite3_close(db);
    return ran;
}

TEST(SqliteStore, AStoreFromBeforeSearchMigratesWithItsIssuesFound)
{
    // The steps before the one that adds the full-text index, as a store
    // of that version has them, with an issue and its two events.
    const std::vector<std::string>& steps = store::sqlite::SqliteMigrations();
    size_t before = 0;
    while (before < steps.size() && steps[before].find("USING fts5") == std::string::npos) {
        ++before;
    }
    ASSERT_LT(before, steps.size());
    TempDir dir;
    const std::string db = dir.file("store/reports.db");
    ASSERT_EQ(::mkdir(dir.file("store").c_str(), 0700), 0);
    std::string message;
    std::string sql =
        "CREATE TABLE schema_version (version INTEGER NOT NULL); "
        "INSERT INTO schema_version VALUES (" +
        std::to_string(before) + ");";
    for (size_t step = 0; step < before; ++step) {
        sql += steps[step];
    }
    sql += R"sql(
INSERT INTO hosts VALUES (1, 'h', 'h', '10.0.0.1', 1000, 2000);
INSERT INTO issues VALUES (7, 'fp', 'crash', 'scanner', 'SIGSEGV in Scanner::Run', 1000, 2000,
  2, 1, 'open', 0, 0);
INSERT INTO events VALUES (1, 1000, 'p', 'crash', 'scanner', 1, '10.0.0.1', 'h', '5.2', 0, 0,
  'SIGSEGV in Scanner::Run', 'fp', 1, 7, '', 0, '',
  '{"type":"clientcrash","backtrace":"#0 Scanner::Run\n#1 RuleEngine::Apply"}', 10, '', '', 0);
INSERT INTO events VALUES (2, 2000, 'p', 'crash', 'scanner', 1, '10.0.0.1', 'h', '5.2', 0, 0,
  'SIGSEGV in Scanner::Run', 'fp', 1, 7, '', 0, '', '{"type":"clientcrash"}', 10, '', '', 0);
INSERT INTO issue_hosts VALUES (7, 1, 2, 2000);
INSERT INTO issue_versions VALUES (7, '5.2', 2);
)sql";
    ASSERT_TRUE(Execute(db, sql, message)) << message;

    store::StoreOptions options;
    options.location = dir.file("store");
    std::string error;
    std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(QueryText(db, "SELECT version FROM schema_version"), std::to_string(steps.size()));
    EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM events"), "2");
    // A frame of the first event's backtrace finds the issue it had.
    store::IssueFilter filter;
    filter.words = {"RuleEngine"};
    store::IssuePage page;
    ASSERT_TRUE(store->ListIssues(filter, page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].id, 7);
    EXPECT_EQ(page.issues[0].count, 2);
    filter.words.clear();
    filter.versionBounds = {{">=", "5"}};
    ASSERT_TRUE(store->ListIssues(filter, page, error)) << error;
    EXPECT_EQ(page.total, 1);
}

TEST(SqliteStore, RefusesWhatIsNotAStore)
{
    TempDir dir;
    std::string error;
    store::StoreOptions options;
    options.location = dir.write("store/reports.db", "not a database, just text");
    options.location = dir.file("store");
    EXPECT_EQ(store::OpenStore(options, error), nullptr);
    EXPECT_FALSE(error.empty());

    options.location = dir.write("plain-file", "x");
    EXPECT_EQ(store::OpenStore(options, error), nullptr);
    options.location = "";
    EXPECT_EQ(store::OpenStore(options, error), nullptr);
}

model::Event UnsyncedEvent(const std::string& title)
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

// Unsynced batches are stored at once and durable after the sync; once the
// log the commits went to is no longer the file at its name, no sync
// succeeds again, so that no report is acknowledged on a log that may not
// hold it.
TEST(SqliteStore, DeferredSyncsStopForGoodOnceTheLogWasReplaced)
{
    TempDir dir;
    std::string error;
    std::unique_ptr<store::sqlite::SqliteStore> store =
        store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(store->DefersSync());

    std::vector<model::Event> batch{UnsyncedEvent("a"), UnsyncedEvent("b")};
    ASSERT_TRUE(store->AppendUnsynced(batch, error)) << error;
    EXPECT_GT(batch[1].id, batch[0].id);
    ASSERT_TRUE(store->SyncAppended(error)) << error;
    store::StoreStats stats;
    ASSERT_TRUE(store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 2);

    const std::string log = dir.file("reports.db-wal");
    ASSERT_EQ(::rename(log.c_str(), dir.file("moved-wal").c_str()), 0);
    dir.write("reports.db-wal", "");
    std::vector<model::Event> more{UnsyncedEvent("c")};
    ASSERT_TRUE(store->AppendUnsynced(more, error)) << error;
    EXPECT_FALSE(store->SyncAppended(error));
    EXPECT_NE(error.find("replaced"), std::string::npos) << error;

    // Putting the file back does not make the store trust its syncs again.
    ASSERT_EQ(::rename(dir.file("moved-wal").c_str(), log.c_str()), 0);
    error.clear();
    EXPECT_FALSE(store->SyncAppended(error));
    EXPECT_FALSE(error.empty());
    std::vector<model::Event> refused{UnsyncedEvent("d")};
    const store::StoreStatus afterFailedSync = store->AppendUnsynced(refused, error);
    EXPECT_FALSE(afterFailedSync);
    EXPECT_TRUE(afterFailedSync.unavailable());
    ASSERT_TRUE(store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 3);
}

// Another process holding the database's write lock past the wait is the
// store's state, not the batch's: the writer fails such a batch at once
// rather than event by event, each after the same wait.
TEST(SqliteStore, ALockHeldElsewhereIsAStoreWideFailure)
{
    TempDir dir;
    std::string error;
    std::unique_ptr<store::sqlite::SqliteStore> store =
        store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
    ASSERT_NE(store, nullptr) << error;
    sqlite3* other = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(dir.file("reports.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<model::Event> batch{UnsyncedEvent("a"), UnsyncedEvent("b")};
    const store::StoreStatus locked =
        store->AppendUnsynced(batch, error);  // after the store's wait
    EXPECT_FALSE(locked);
    EXPECT_TRUE(locked.unavailable()) << error;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_TRUE(store->AppendUnsynced(batch, error)) << error;
    ASSERT_TRUE(store->SyncAppended(error)) << error;
}

// The writer keeps the ids of the issues and hosts it wrote; what changes
// them between two of its batches (its own pruning, or another process on
// the same file) must not leave it writing figures to a row that is gone or
// that another writer changed since.
TEST(SqliteStore, TheWriterSeesRowsChangedBetweenItsBatches)
{
    struct Case {
        const char* name;
        bool otherProcess;
    };
    for (const Case& c : {Case{"pruned by the writer's own store", false},
                          Case{"pruned by another store on the file", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string error;
        std::unique_ptr<store::sqlite::SqliteStore> writer =
            store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
        ASSERT_NE(writer, nullptr) << error;
        std::vector<model::Event> first{UnsyncedEvent("a"), UnsyncedEvent("a")};
        ASSERT_TRUE(writer->Append(first, error)) << error;
        const int64_t goneIssue = first[0].issueId;

        std::unique_ptr<store::sqlite::SqliteStore> other;
        store::Store* pruner = writer.get();
        if (c.otherProcess) {
            other =
                store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
            ASSERT_NE(other, nullptr) << error;
            pruner = other.get();
        }
        store::PrunePolicy policy;
        policy.retainDays = 1;
        store::PruneResult pruned;
        ASSERT_TRUE(pruner->Prune(policy, first[0].receivedMs + 30LL * 86400000, pruned, error))
            << error;
        ASSERT_EQ(pruned.eventsRemoved, 2);

        std::vector<model::Event> again{UnsyncedEvent("a")};
        ASSERT_TRUE(writer->Append(again, error)) << error;
        EXPECT_NE(again[0].issueId, goneIssue);
        store::IssueRow issue;
        ASSERT_TRUE(writer->GetIssue(again[0].issueId, issue, error)) << error;
        EXPECT_EQ(issue.count, 1);
        EXPECT_EQ(issue.hosts, 1);
    }
}

// A host's last IP is the one of its latest event, whichever process wrote it.
TEST(SqliteStore, AHostsLastAddressFollowsItsLatestEventAcrossWriters)
{
    TempDir dir;
    std::string error;
    std::unique_ptr<store::sqlite::SqliteStore> writer =
        store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
    std::unique_ptr<store::sqlite::SqliteStore> other =
        store::sqlite::SqliteStore::Open(dir.file("reports.db"), dir.file("blobs"), error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_NE(other, nullptr) << error;
    const auto at = [](int64_t ms, const std::string& ip) {
        model::Event event = UnsyncedEvent("a");
        event.receivedMs = ms;
        event.hostIp = ip;
        return std::vector<model::Event>{event};
    };
    const int64_t t = 1797724800000;
    auto early = at(t, "10.0.0.1");
    auto latest = at(t + 3000, "10.0.0.2");
    auto between = at(t + 2000, "10.0.0.3");
    auto newest = at(t + 4000, "10.0.0.4");
    ASSERT_TRUE(writer->Append(early, error)) << error;
    ASSERT_TRUE(other->Append(latest, error)) << error;
    ASSERT_TRUE(writer->Append(between, error)) << error;
    store::HostRow host;
    ASSERT_TRUE(writer->GetHost("host", host, error)) << error;
    EXPECT_EQ(host.lastIp, "10.0.0.2");
    EXPECT_EQ(host.lastSeenMs, t + 3000);
    EXPECT_EQ(host.firstSeenMs, t);

    ASSERT_TRUE(writer->Append(newest, error)) << error;
    ASSERT_TRUE(writer->GetHost("host", host, error)) << error;
    EXPECT_EQ(host.lastIp, "10.0.0.4");
    EXPECT_EQ(host.lastSeenMs, t + 4000);
}

TEST(BlobStore, KeepsIdenticalContentOnceUnderItsHash)
{
    TempDir dir;
    store::BlobStore blobs;
    std::string error;
    ASSERT_TRUE(blobs.Open(dir.file("blobs"), error)) << error;
    std::string first;
    std::string second;
    const std::string content("core\0dump", 9);
    ASSERT_EQ(blobs.Put(content, first, error), store::BlobStore::PutResult::kStored) << error;
    ASSERT_EQ(blobs.Put(content, second, error), store::BlobStore::PutResult::kStored) << error;
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, text::Sha256Hex(content));
    // sha256 of the empty text, the well-known value.
    EXPECT_EQ(text::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(TempDir::entries(dir.file("blobs")), std::set<std::string>{first});
    std::string read;
    ASSERT_TRUE(blobs.Read(first, read, error)) << error;
    EXPECT_EQ(read, content);
    EXPECT_EQ(blobs.PathOf(first), dir.file("blobs/" + first));

    // Names that are not hashes reach no file.
    for (const std::string& name :
         std::vector<std::string>{"../x", "", std::string(64, 'A'), first + "0"}) {
        EXPECT_FALSE(blobs.Read(name, read, error)) << name;
        EXPECT_EQ(blobs.PathOf(name), "") << name;
        EXPECT_FALSE(blobs.Remove(name)) << name;
    }
    EXPECT_TRUE(blobs.Remove(first));
    EXPECT_FALSE(blobs.Exists(first));
    EXPECT_TRUE(blobs.Remove(first));

    // A temporary file of an interrupted write goes once it is stale.
    dir.write("blobs/.tmp-0011223344556677", "partial");
    EXPECT_TRUE(blobs.List(0, 1000).empty());
    EXPECT_TRUE(TempDir::exists(dir.file("blobs/.tmp-0011223344556677")));
    blobs.List(int64_t{1} << 50, 1000);
    EXPECT_FALSE(TempDir::exists(dir.file("blobs/.tmp-0011223344556677")));
}

TEST(BlobStore, RefusesALinkInPlaceOfItsDirectory)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("blobs").c_str()), 0);
    store::BlobStore blobs;
    std::string error;
    EXPECT_FALSE(blobs.Open(dir.file("blobs"), error));
    std::string sha256;
    EXPECT_EQ(blobs.Put("x", sha256, error), store::BlobStore::PutResult::kFailed);
}

}  // namespace

namespace {

// A store written before triage: the steps before the one that brings the
// issue history, with an issue resolved and an event, as such a program
// left them.
TEST(SqliteStore, AStoreFromBeforeTriageMigratesAndKeepsItsIssues)
{
    TempDir dir;
    const std::string path = dir.file("reports.db");
    const std::vector<std::string>& steps = store::sqlite::SqliteMigrations();
    size_t triageStep = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].find("CREATE TABLE issue_history") != std::string::npos) {
            triageStep = i;
        }
    }
    ASSERT_LT(triageStep, steps.size());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string sql = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
        for (size_t i = 0; i < triageStep; ++i) {
            sql += steps[i];
        }
        sql += "INSERT INTO schema_version VALUES (" + std::to_string(triageStep) +
               ");"
               "INSERT INTO issues (id, fingerprint, kind, app, title, first_seen_ms, "
               "last_seen_ms, event_count, host_count, status, regression, resolved_ms) "
               "VALUES (7, 'fp', 'error', 'scan', 'old title', 1000, 2000, 1, 1, 'resolved', 0, "
               "3000);"
               "INSERT INTO issue_versions VALUES (7, '5.9', 1);";
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
        sqlite3_close(db);
    }
    store::StoreOptions options;
    options.location = dir.path();
    std::string error;
    std::unique_ptr<store::Store> opened = store::OpenStore(options, error);
    ASSERT_NE(opened, nullptr) << error;
    EXPECT_EQ(QueryText(path, "SELECT version FROM schema_version"), std::to_string(steps.size()));
    store::IssueRow issue;
    ASSERT_TRUE(opened->GetIssue(7, issue, error)) << error;
    EXPECT_EQ(issue.title, "old title");
    EXPECT_EQ(issue.status, "resolved");
    EXPECT_EQ(issue.resolvedMs, 3000);
    EXPECT_EQ(issue.resolvedInVersion, "");
    EXPECT_EQ(issue.assignee, "");

    // A resolve of before (no version) reopens on any event, as it did.
    model::Event event;
    event.receivedMs = 4000;
    event.app = "scan";
    event.hostUuid = "host-1";
    event.clientVersion = "5.8";
    event.title = "old title";
    event.fingerprint = "fp";
    event.record = "{}";
    std::vector<model::Event> batch{event};
    ASSERT_TRUE(opened->Append(batch, error)) << error;
    ASSERT_TRUE(opened->GetIssue(7, issue, error)) << error;
    EXPECT_EQ(issue.status, "open");
    EXPECT_TRUE(issue.regression);
    std::vector<store::IssueHistoryRow> history;
    ASSERT_TRUE(opened->IssueHistory(7, history, error)) << error;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].action, "regressed");
}

}  // namespace
