// The PostgreSQL store's events by day: a store of the schema before it
// migrates with every event, id and figure; a report of any day finds its
// table, however many servers make it at once; retention drops whole days
// and leaves the figures as the remaining events make them; and the
// queries over a time range read the tables of that range alone.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <time.h>

#include <cctype>
#include <cstdlib>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PostgresConnection.h"
#include "PostgresSchema.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

using namespace store;
using namespace store::postgres;

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kDay0 = 1798761600000;  // 2027-01-01, a whole day

model::Event MakeEvent(const std::string& fingerprint, const std::string& uuid, int64_t receivedMs,
                       const std::string& version = "7.1")
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = model::EventKind::kError;
    event.app = "vexil-agent";
    event.hostIp = "10.0.0.1";
    event.hostUuid = uuid;
    event.clientVersion = version;
    event.hasCode = true;
    event.code = 5;
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

// The table a day's events go to, worked out apart from the schema's code.
std::string TableOfDay(int64_t ms)
{
    const time_t seconds = static_cast<time_t>((ms >= 0 ? ms : ms - 999) / 1000);
    struct tm day;
    gmtime_r(&seconds, &day);
    char name[32];
    std::strftime(name, sizeof name, "events_%Y%m%d", &day);
    return name;
}

// Statements of the test's own, each result as text: rows by "\n",
// columns by "|".
class Sql {
public:
    explicit Sql(const std::string& url)
    {
        std::string error;
        m_connection = PgConnection::Open(url, error);
        EXPECT_NE(m_connection, nullptr) << error;
    }

    PgConnection& connection() { return *m_connection; }

    std::string Text(const std::string& sql)
    {
        std::string error;
        PgResult rows;
        if (!m_connection->Run(sql, PgParams(), &rows, error)) {
            ADD_FAILURE() << sql << ": " << error;
            return "";
        }
        std::string text;
        for (int i = 0; i < PgRows(rows); ++i) {
            for (int c = 0; c < PQnfields(rows.get()); ++c) {
                text += (c == 0 ? "" : "|") + PgText(rows, i, c);
            }
            text += "\n";
        }
        return text;
    }

    int64_t Int(const std::string& sql)
    {
        const std::string text = Text(sql);
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || end == text.c_str()) {
            ADD_FAILURE() << sql << ": not a number: " << text;
            return -1;
        }
        return value;
    }

    void Run(const std::string& sql)
    {
        std::string error;
        EXPECT_TRUE(m_connection->Run(sql, error)) << sql << ": " << error;
    }

private:
    std::unique_ptr<PgConnection> m_connection;
};

// Every figure the store keeps of its events, as text, in a fixed order.
std::string Figures(Sql& sql)
{
    return sql.Text(
               "SELECT id, event_count, host_count, first_seen_ms, last_seen_ms FROM issues"
               " ORDER BY id") +
           "--\n" +
           sql.Text(
               "SELECT issue_id, host_id, event_count, last_seen_ms FROM issue_hosts"
               " ORDER BY 1, 2") +
           "--\n" +
           sql.Text(
               "SELECT issue_id, encode(version, 'hex'), event_count FROM issue_versions"
               " ORDER BY 1, 2") +
           "--\n" +
           sql.Text("SELECT issue_id, hour_ms, event_count FROM issue_hours ORDER BY 1, 2") +
           "--\n" + sql.Text("SELECT host_id, kind, event_count FROM host_kinds ORDER BY 1, 2");
}

// The same figures as the events themselves make them.
std::string FiguresFromEvents(Sql& sql)
{
    const std::string hour = "received_ms - ((received_ms % 3600000) + 3600000) % 3600000";
    return sql.Text(
               "SELECT issue_id, count(*), count(DISTINCT host_id), min(received_ms),"
               " max(received_ms) FROM events GROUP BY 1 ORDER BY 1") +
           "--\n" +
           sql.Text(
               "SELECT issue_id, host_id, count(*), max(received_ms) FROM events"
               " GROUP BY 1, 2 ORDER BY 1, 2") +
           "--\n" +
           sql.Text(
               "SELECT issue_id, encode(client_version, 'hex'), count(*) FROM events"
               " WHERE client_version <> ''::bytea GROUP BY 1, 2 ORDER BY 1, 2") +
           "--\n" +
           sql.Text("SELECT issue_id, " + hour + ", count(*) FROM events GROUP BY 1, 2" +
                    " ORDER BY 1, 2") +
           "--\n" +
           sql.Text("SELECT host_id, kind, count(*) FROM events GROUP BY 1, 2 ORDER BY 1, 2");
}

std::set<std::string> DayTables(Sql& sql)
{
    std::set<std::string> tables;
    std::istringstream lines(
        sql.Text("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON"
                 " c.oid = i.inhrelid WHERE i.inhparent = 'events'::regclass"));
    for (std::string line; std::getline(lines, line);) {
        tables.insert(line);
    }
    return tables;
}

class PartitionTest : public ::testing::Test {
protected:
    explicit PartitionTest(PostgresServer::Options options = PostgresServer::Options())
        : m_server(options)
    {
    }

    void SetUp() override { ASSERT_TRUE(m_server.ok()) << m_server.error(); }

    std::unique_ptr<PostgresStore> Open()
    {
        std::string error;
        auto store = PostgresStore::Open(m_server.url(), m_blobs.path(), error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    void Append(PostgresStore& store, std::vector<model::Event>& batch)
    {
        std::string error;
        ASSERT_TRUE(store.Append(batch, error)) << error;
    }

    PostgresServer m_server;
    TempDir m_blobs;
};

// A store as the build before days left it, filled the way its writers
// filled it (ids from the sequences, figures beside the events): opened by
// this build, every event keeps its id and columns, every figure stays, and
// new events get ids no old one has.
TEST_F(PartitionTest, AStoreOfTheSchemaBeforeMigratesWithEveryEventAndFigure)
{
    Sql sql(m_server.url());
    std::string error;
    ASSERT_TRUE(MigratePostgres(sql.connection(), PostgresVersionPartitioningEvents() - 1, error))
        << error;
    ASSERT_EQ(sql.Int("SELECT count(*) FROM pg_partitioned_table"), 0);
    // Days of today's reports, an import of an old journal, and one before
    // the epoch; texts with NUL and bytes that are not UTF-8.
    sql.Run(R"sql(
INSERT INTO hosts (host_key, uuid, last_ip, first_seen_ms, last_seen_ms)
    SELECT convert_to('host-' || h, 'UTF8'), convert_to('host-' || h, 'UTF8'), '\x0a000001',
           0, 0 FROM generate_series(1, 3) h;
INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, last_seen_ms, event_count,
                    host_count, status, regression, resolved_ms)
    SELECT convert_to('fp-' || i, 'UTF8'), 'error', '\x00ff', '\xc3a9', 0, 0, 0, 0,
           CASE WHEN i = 2 THEN 'resolved' ELSE 'open' END, false, 0
    FROM generate_series(1, 2) i;
INSERT INTO events (received_ms, peer, kind, app, host_id, host_ip, host_uuid, client_version,
                    has_code, code, title, fingerprint, grouping_version, issue_id, blob_sha256,
                    blob_size, file_name, record, body_size, analysis, analysis_status,
                    linked_event_id)
    SELECT t, '\x7f', 'error', '\x00ff', 1 + n % 3, '\x0a000001', '\x01', '\x372e' || (n % 2)::text::bytea,
           n % 2 = 0, n, '\xc3a9', convert_to('fp-' || (1 + n % 2), 'UTF8'), 1, 1 + n % 2,
           '', 0, '\x00', convert_to('{"n":' || n || '}', 'UTF8'), n, '', 'none', 0
    FROM (SELECT n, (ARRAY[1798761600000, 1798761600000 + 86399999, 1798848000000,
                           946684800000, -100])[1 + n % 5] + n AS t
          FROM generate_series(1, 60) n) e;
UPDATE events SET linked_event_id = id - 1 WHERE id % 7 = 0;
)sql");
    // The figures as the writers keep them.
    sql.Run(R"sql(
INSERT INTO issue_hosts SELECT issue_id, host_id, count(*), max(received_ms) FROM events
    GROUP BY 1, 2;
INSERT INTO issue_versions SELECT issue_id, client_version, count(*) FROM events GROUP BY 1, 2;
INSERT INTO issue_hours SELECT issue_id,
    received_ms - ((received_ms % 3600000) + 3600000) % 3600000, count(*) FROM events
    GROUP BY 1, 2;
INSERT INTO host_kinds SELECT host_id, kind, count(*) FROM events GROUP BY 1, 2;
UPDATE issues i SET event_count = a.c, host_count = a.h, first_seen_ms = a.f, last_seen_ms = a.l
    FROM (SELECT issue_id, count(*) c, count(DISTINCT host_id) h, min(received_ms) f,
          max(received_ms) l FROM events GROUP BY 1) a WHERE i.id = a.issue_id;
)sql");
    const std::string eventsBefore = sql.Text("SELECT e::text FROM events e ORDER BY id");
    const std::string figuresBefore = Figures(sql);
    const int64_t lastId = sql.Int("SELECT max(id) FROM events");
    ASSERT_EQ(sql.Int("SELECT count(*) FROM events"), 60);

    auto store = Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(sql.Int("SELECT version FROM schema_version"), PostgresSchemaVersion());
    EXPECT_EQ(sql.Int("SELECT count(*) FROM pg_partitioned_table"), 1);
    EXPECT_EQ(sql.Text("SELECT e::text FROM events e ORDER BY id"), eventsBefore);
    EXPECT_EQ(Figures(sql), figuresBefore);
    // Each old event in the table of its own day.
    EXPECT_EQ(sql.Int("SELECT count(*) FROM events e WHERE tableoid::regclass::text <> 'events_' ||"
                      " to_char(to_timestamp(floor(received_ms / 1000.0)) AT TIME ZONE 'UTC',"
                      " 'YYYYMMDD')"),
              0);
    for (const int64_t day : {kDay0, kDay0 + kDayMs, int64_t{946684800000}, int64_t{-1}}) {
        EXPECT_EQ(DayTables(sql).count(TableOfDay(day)), 1u) << day;
    }

    // Found by id alone, wherever it is.
    for (const int64_t id : {int64_t{1}, lastId / 2, lastId}) {
        model::Event event;
        ASSERT_TRUE(store->GetEvent(id, event, error)) << error;
        EXPECT_EQ(event.id, id);
        EXPECT_EQ(std::to_string(event.bodySize) + "\n",
                  sql.Text("SELECT body_size FROM events WHERE id = " + std::to_string(id)));
    }
    // New events go on from the old ids, into old days too.
    std::vector<model::Event> batch = {MakeEvent("fp-1", "host-1", kDay0 + 5),
                                       MakeEvent("fp-new", "host-9", 946684800000 + 7)};
    Append(*store, batch);
    EXPECT_GT(batch[0].id, lastId);
    EXPECT_GT(batch[1].id, lastId);
    EXPECT_EQ(sql.Int("SELECT count(*) - count(DISTINCT id) FROM events"), 0);
    EXPECT_EQ(sql.Int("SELECT event_count FROM issues WHERE fingerprint = 'fp-1'::bytea"), 31);
    EXPECT_EQ(sql.Text("SELECT status FROM issues WHERE fingerprint = 'fp-2'::bytea"),
              "resolved\n");
    EXPECT_EQ(Figures(sql), FiguresFromEvents(sql));
}

// A report of any day is stored in that day's table, made when there is
// none: far in the past (an old journal's import, which keeps the time it
// was received), far ahead (a clock gone wrong), before the epoch, past
// the years a date can be written in.
TEST_F(PartitionTest, AReportOfAnyDayFindsItsTable)
{
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Sql sql(m_server.url());
    const struct {
        int64_t receivedMs;
        const char* table;  // empty: TableOfDay
    } cases[] = {
        {kDay0, ""},
        {kDay0 - 1, ""},           // the last millisecond of the day before
        {kDay0 + kDayMs - 1, ""},  // the last of the day
        {kDay0 - 400 * kDayMs + 12345, ""},
        {32503680000000, ""},  // 3000-01-01
        {-1, ""},              // 1969-12-31
        {-62135596800000, "events_00010101"},
        {-62135596800001, "events_dm719163"},
        {253402300800000, "events_d2932897"},  // 10000-01-01
        {9223372036854775807LL, "events_d106751991167"},
        {-9223372036854775807LL - 1, "events_dm106751991168"},
    };
    for (const auto& c : cases) {
        std::vector<model::Event> batch = {MakeEvent("fp-day", "host-1", c.receivedMs)};
        std::string error;
        ASSERT_TRUE(store->Append(batch, error)) << c.receivedMs << ": " << error;
        const std::string want = *c.table != '\0' ? c.table : TableOfDay(c.receivedMs);
        EXPECT_EQ(sql.Text("SELECT tableoid::regclass FROM events WHERE id = " +
                           std::to_string(batch[0].id)),
                  want + "\n")
            << c.receivedMs;
        model::Event event;
        ASSERT_TRUE(store->GetEvent(batch[0].id, event, error)) << error;
        EXPECT_EQ(event.receivedMs, c.receivedMs);
    }
    // The same day again makes nothing new.
    const size_t tables = DayTables(sql).size();
    std::vector<model::Event> again = {MakeEvent("fp-day", "host-2", kDay0 + 99)};
    Append(*store, again);
    EXPECT_EQ(DayTables(sql).size(), tables);
}

// Servers that make the same new days at the same moment: each batch is
// stored, each day has one table.
TEST_F(PartitionTest, ServersMakingTheSameDayAtOnceAllStore)
{
    constexpr int kServers = 3;
    constexpr int kThreads = 4;
    constexpr int kDays = 6;
    std::vector<std::unique_ptr<PostgresStore>> stores;
    for (int s = 0; s < kServers; ++s) {
        stores.push_back(Open());
        ASSERT_NE(stores.back(), nullptr);
    }
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kServers; ++s) {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, s, t] {
                // Everyone starts at once (bounded: the others are started).
                ++ready;
                for (int spin = 0; spin < 100000000 && ready.load() < kServers * kThreads; ++spin) {
                    std::this_thread::yield();
                }
                for (int d = 0; d < kDays; ++d) {
                    const int64_t when = kDay0 + (100 + d) * kDayMs + s * 1000 + t;
                    std::vector<model::Event> batch = {
                        MakeEvent("fp-" + std::to_string(t), "host-" + std::to_string(s), when)};
                    std::string error;
                    if (!stores[s]->Append(batch, error)) {
                        ++failures;
                        ADD_FAILURE() << error;
                    }
                }
            });
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    Sql sql(m_server.url());
    EXPECT_EQ(sql.Int("SELECT count(*) FROM events"), kServers * kThreads * kDays);
    for (int d = 0; d < kDays; ++d) {
        const std::string table = TableOfDay(kDay0 + (100 + d) * kDayMs);
        EXPECT_EQ(sql.Int("SELECT count(*) FROM " + table), kServers * kThreads) << table;
    }
}

// A day's table that another server's pruning dropped after this one used
// it: the next report of that day makes it again.
TEST_F(PartitionTest, ADayDroppedByAnotherServerIsMadeAgain)
{
    auto writer = Open();
    auto pruner = Open();
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(pruner, nullptr);
    const int64_t old = kDay0 - 30 * kDayMs;
    std::vector<model::Event> first = {MakeEvent("fp-old", "host-1", old)};
    Append(*writer, first);
    PrunePolicy policy;
    policy.retainDays = 10;
    PruneResult result;
    std::string error;
    ASSERT_TRUE(pruner->Prune(policy, kDay0, result, error)) << error;
    EXPECT_EQ(result.eventsRemoved, 1);
    Sql sql(m_server.url());
    ASSERT_EQ(DayTables(sql).count(TableOfDay(old)), 0u);

    std::vector<model::Event> late = {MakeEvent("fp-old", "host-1", old + 1)};
    ASSERT_TRUE(writer->Append(late, error)) << error;
    model::Event event;
    ASSERT_TRUE(writer->GetEvent(late[0].id, event, error)) << error;
    EXPECT_EQ(event.receivedMs, old + 1);
    EXPECT_EQ(DayTables(sql).count(TableOfDay(old)), 1u);
}

// Retention over days: whole days before the cutoff go as tables, the day
// at the edge loses its rows before the cutoff only (more than one chunk
// of them), later days are untouched; every figure is then what the
// remaining events make, though writers go on meanwhile.
TEST_F(PartitionTest, RetentionDropsWholeDaysAndLeavesTheFiguresOfWhatRemains)
{
    auto store = Open();
    ASSERT_NE(store, nullptr);
    const int64_t now = kDay0 + 10 * kDayMs + 6 * kHourMs;
    const int64_t cutoff = now - 7 * kDayMs;  // day 3, 06:00
    std::vector<model::Event> batch;
    for (int i = 0; i < 6000; ++i) {
        const int day = i % 8;
        // Within the first 97 minutes of each of days 0 to 7: all of day 3 before the cutoff.
        const int64_t when = kDay0 + day * kDayMs + (i % 97) * 60000;
        batch.push_back(MakeEvent("fp-" + std::to_string(i % 13), "host-" + std::to_string(i % 17),
                                  when, i % 3 == 0 ? "" : "v" + std::to_string(i % 4)));
    }
    // Well over a chunk of rows at the edge day before the cutoff.
    for (int i = 0; i < 2500; ++i) {
        batch.push_back(MakeEvent("fp-edge-" + std::to_string(i % 5),
                                  "host-" + std::to_string(i % 3), cutoff - 1 - i * 7));
    }
    batch.push_back(MakeEvent("fp-edge-0", "host-1", cutoff));
    for (size_t at = 0; at < batch.size(); at += 500) {
        std::vector<model::Event> part(
            batch.begin() + static_cast<long>(at),
            batch.begin() + static_cast<long>(std::min(at + 500, batch.size())));
        Append(*store, part);
    }
    Sql sql(m_server.url());
    ASSERT_EQ(Figures(sql), FiguresFromEvents(sql));
    const int64_t before =
        sql.Int("SELECT count(*) FROM events WHERE received_ms < " + std::to_string(cutoff));

    // Writers of today's reports go on while it prunes.
    std::atomic<bool> pruning{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && (pruning.load() || i < 5); ++i) {
            std::vector<model::Event> now_batch = {MakeEvent(
                "fp-" + std::to_string(i % 13), "host-" + std::to_string(i % 5), now + i)};
            std::string error;
            if (store->Append(now_batch, error)) {
                ++written;
            } else {
                ADD_FAILURE() << error;
            }
        }
    });
    PrunePolicy policy;
    policy.retainDays = 7;
    PruneResult result;
    std::string error;
    const bool pruned = store->Prune(policy, now, result, error);
    pruning = false;
    writer.join();
    ASSERT_TRUE(pruned) << error;
    EXPECT_EQ(result.eventsRemoved, before);
    EXPECT_GT(written.load(), 0);

    const std::set<std::string> tables = DayTables(sql);
    for (int day = 0; day < 3; ++day) {
        EXPECT_EQ(tables.count(TableOfDay(kDay0 + day * kDayMs)), 0u) << day;
    }
    for (int day = 3; day < 8; ++day) {
        EXPECT_EQ(tables.count(TableOfDay(kDay0 + day * kDayMs)), 1u) << day;
    }
    EXPECT_EQ(sql.Int("SELECT count(*) FROM events WHERE received_ms < " + std::to_string(cutoff)),
              0);
    EXPECT_EQ(sql.Int("SELECT min(received_ms) FROM events"), cutoff);
    EXPECT_EQ(Figures(sql), FiguresFromEvents(sql));
    // Issues left without events are gone; the edge issue keeps its event.
    EXPECT_EQ(sql.Int("SELECT count(*) FROM issues WHERE event_count <= 0"), 0);
    EXPECT_EQ(sql.Int("SELECT count(*) FROM issues WHERE fingerprint = 'fp-edge-0'::bytea"), 1);
    EXPECT_EQ(sql.Int("SELECT count(*) FROM issues WHERE fingerprint = 'fp-edge-1'::bytea"), 0);
}

// The plans of the queries over a time range, as the store runs them
// (logged by the server's auto_explain): only the tables of the range.
class PartitionPlanTest : public PartitionTest {
protected:
    static PostgresServer::Options Logged()
    {
        PostgresServer::Options options;
        options.settings = {"shared_preload_libraries = 'auto_explain'",
                            "auto_explain.log_min_duration = 0"};
        return options;
    }
    PartitionPlanTest() : PartitionTest(Logged()) {}

    // The plans logged since mark whose query text holds marker: for each,
    // the days' tables it reads.
    std::vector<std::set<std::string>> Plans(size_t mark, const std::string& marker)
    {
        const std::string log = m_server.Log().substr(mark);
        std::vector<std::set<std::string>> plans;
        std::istringstream lines(log);
        std::string entry;
        const auto finish = [&] {
            if (entry.find("plan:") != std::string::npos &&
                entry.find(marker) != std::string::npos) {
                std::set<std::string> tables;
                for (size_t at = entry.find(" on events_"); at != std::string::npos;
                     at = entry.find(" on events_", at + 1)) {
                    const size_t start = at + 4;
                    size_t end = start;
                    // The table's name, not an index's ("events_20270101_pkey").
                    while (
                        end < entry.size() &&
                        (end < start + 7 || std::isalnum(static_cast<unsigned char>(entry[end])))) {
                        ++end;
                    }
                    tables.insert(entry.substr(start, end - start));
                }
                plans.push_back(tables);
            }
            entry.clear();
        };
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] != '\t') {
                finish();
            }
            entry += line + "\n";
        }
        finish();
        return plans;
    }
};

TEST_F(PartitionPlanTest, QueriesOverATimeRangeReadOnlyItsDays)
{
    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<model::Event> batch;
    for (int day = 0; day < 5; ++day) {
        for (int i = 0; i < 20; ++i) {
            batch.push_back(MakeEvent("fp-" + std::to_string(i % 3),
                                      "host-" + std::to_string(i % 4),
                                      kDay0 + day * kDayMs + i * kHourMs));
        }
    }
    Append(*store, batch);
    const int64_t issue = batch[0].issueId;
    const std::string day2 = TableOfDay(kDay0 + 2 * kDayMs);
    std::string error;

    // The parsing sees tables: a lookup by id alone reads every day.
    size_t mark = m_server.Log().size();
    model::Event event;
    ASSERT_TRUE(store->GetEvent(batch[0].id, event, error)) << error;
    std::vector<std::set<std::string>> plans = Plans(mark, "FROM events WHERE id =");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_GE(plans[0].size(), 5u);

    // An issue's events, and their count, in day 2.
    mark = m_server.Log().size();
    EventFilter filter;
    filter.issueId = issue;
    filter.sinceMs = kDay0 + 2 * kDayMs;
    filter.untilMs = kDay0 + 3 * kDayMs;
    std::vector<model::Event> events;
    ASSERT_TRUE(store->ListEvents(filter, events, error)) << error;
    EXPECT_FALSE(events.empty());
    filter.byReceived = true;
    ASSERT_TRUE(store->ListEvents(filter, events, error)) << error;
    int64_t total = 0;
    ASSERT_TRUE(store->CountEvents(filter, total, error)) << error;
    EXPECT_EQ(total, static_cast<int64_t>(events.size()));
    plans = Plans(mark, "FROM events WHERE true");
    ASSERT_EQ(plans.size(), 3u);
    for (const std::set<std::string>& tables : plans) {
        EXPECT_EQ(tables, std::set<std::string>{day2});
    }

    // The issues seen since day 3 read no events at all (hourly figures).
    mark = m_server.Log().size();
    IssueFilter since;
    since.sinceMs = kDay0 + 3 * kDayMs;
    for (const std::string sort : {"last_seen", "count"}) {
        since.sort = sort;
        IssuePage page;
        ASSERT_TRUE(store->ListIssues(since, page, error)) << error;
        EXPECT_EQ(page.total, 3);
    }
    plans = Plans(mark, "FROM issues i");
    ASSERT_EQ(plans.size(), 2u);
    for (const std::set<std::string>& tables : plans) {
        EXPECT_TRUE(tables.empty()) << *tables.begin();
    }

    // Pruning to day 2 at 06:00: each statement over a span reads the one
    // day it takes from, never a day that stays whole.
    mark = m_server.Log().size();
    PrunePolicy policy;
    policy.retainDays = 7;
    PruneResult result;
    ASSERT_TRUE(store->Prune(policy, kDay0 + 9 * kDayMs + 6 * kHourMs, result, error)) << error;
    EXPECT_EQ(result.eventsRemoved, 20 + 20 + 6);
    plans = Plans(mark, "received_ms < $");
    ASSERT_GE(plans.size(), 3u * 6);
    std::set<std::string> read;
    for (const std::set<std::string>& tables : plans) {
        EXPECT_LE(tables.size(), 1u);
        read.insert(tables.begin(), tables.end());
    }
    // Days before day 0 (made ahead of need around the clock) may be read
    // as they go; days 3 and 4 stay whole and are never read.
    for (int day = 0; day < 5; ++day) {
        EXPECT_EQ(read.count(TableOfDay(kDay0 + day * kDayMs)), day < 3 ? 1u : 0u) << day;
    }
}

}  // namespace
