/*
 * Measures how many reports per second SQLite and PostgreSQL take when rows are written straight
 * through their client libraries. RawReports makes the input; RawSqlite and RawPostgres each run
 * twice, first with the event row alone, then with the host, issue, hour and version rows too, and
 * the second run starts only if the first succeeded. SQLite is driven over one connection in
 * batched transactions, PostgreSQL by one thread per connection with one statement per report.
 * Both write until a steady-clock deadline and divide the committed reports by the time that
 * really passed.
 */
#include "RawInsertReference.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, for the stored timestamps only. Run lengths are taken from Clock, which does
// not jump when the system time is set.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- SQLite ---------------------------------------------------------------

struct SqliteCloser {
    // close_v2 puts off the real close while statements are still open, so it does not depend on
    // their being finalized first.
    void operator()(sqlite3* db) const { ::sqlite3_close_v2(db); }
};
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { ::sqlite3_finalize(statement); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementCloser>;

bool Exec(sqlite3* db, const char* sql, std::string& error)
{
    if (::sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = std::string(sql) + ": " + ::sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// The persistent flag tells SQLite that the statement will be kept and run many times. When
// preparing fails, SQLite leaves the pointer null, so the handle comes back empty and PrepareAll
// can test it.
StatementHandle PrepareRaw(sqlite3* db, const char* sql, std::string& error)
{
    sqlite3_stmt* statement = nullptr;
    if (::sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        error = std::string("cannot prepare: ") + ::sqlite3_errmsg(db);
    }
    return StatementHandle(statement);
}

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so text must stay alive and
// unchanged until the statement has been stepped. The callers bind members of a report that
// outlives the run; a temporary string here would dangle.
void BindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    ::sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Steps statement once; its first column when it gave a row, else 0.
int64_t StepOnce(sqlite3_stmt* statement, bool& ok)
{
    // One step is enough even with RETURNING, because SQLite makes all the changes before it hands
    // out the first row.
    const int result = ::sqlite3_step(statement);
    // The column has to be read before the reset, which discards the row.
    const int64_t value = result == SQLITE_ROW ? ::sqlite3_column_int64(statement, 0) : 0;
    // ok is only ever lowered, so a caller can run several statements and test it once at the end.
    ok = ok && (result == SQLITE_ROW || result == SQLITE_DONE);
    ::sqlite3_reset(statement);
    return value;
}

// Prepared once per run and bound anew for each report, so that parsing SQL stays out of the
// measured loop.
struct SqliteStatements {
    StatementHandle event, host, issue, hour, version;
};

// Needs the tables to exist, since SQLite resolves names while preparing. The five are prepared
// even when one of them fails; error then holds the last failure's message.
bool PrepareAll(sqlite3* db, SqliteStatements& s, std::string& error)
{
    s.event = PrepareRaw(db,
                         "INSERT INTO events (received_ms, peer, kind, app, host_id, host_ip, "
                         "host_uuid, client_version, has_code, code, title, fingerprint, "
                         "grouping_version, issue_id, blob_sha256, blob_size, file_name, record, "
                         "body_size, analysis, analysis_status, linked_event_id) VALUES (?1, "
                         "'127.0.0.1', 'error', ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, 2, ?10, '', 0, "
                         "'', ?11, 0, '', '', 0)",
                         error);
    // DO UPDATE makes RETURNING give the id of a known host as well as a new one; DO NOTHING would
    // give no row on a conflict. first_seen_ms is left out of the update and so keeps its first
    // value.
    s.host = PrepareRaw(db,
                        "INSERT INTO hosts (host_key, uuid, last_ip, first_seen_ms, last_seen_ms) "
                        "VALUES (?1, ?1, ?2, ?3, ?3) ON CONFLICT (host_key) DO UPDATE SET "
                        "last_ip = excluded.last_ip, last_seen_ms = excluded.last_seen_ms "
                        "RETURNING id",
                        error);
    // A new fingerprint starts with an event_count of 1 and a repeated one adds 1, so the count
    // equals the reports written for that issue.
    s.issue = PrepareRaw(db,
                         "INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, "
                         "last_seen_ms, event_count, host_count, status, regression, resolved_ms) "
                         "VALUES (?1, 'error', ?2, ?3, ?4, ?4, 1, 0, 'open', 0, 0) "
                         "ON CONFLICT (fingerprint) DO UPDATE SET event_count = event_count + 1, "
                         "last_seen_ms = excluded.last_seen_ms RETURNING id",
                         error);
    s.hour = PrepareRaw(db,
                        "INSERT INTO issue_hours (issue_id, hour_ms, event_count) VALUES (?1, ?2, "
                        "1) ON CONFLICT (issue_id, hour_ms) DO UPDATE SET event_count = "
                        "event_count + 1",
                        error);
    s.version = PrepareRaw(db,
                           "INSERT INTO issue_versions (issue_id, version, event_count) VALUES "
                           "(?1, ?2, 1) ON CONFLICT (issue_id, version) DO UPDATE SET "
                           "event_count = event_count + 1",
                           error);
    return s.event && s.host && s.issue && s.hour && s.version;
}

// Writes one report inside the transaction the caller has opened. Host and issue come first
// because the later rows need their ids. After a failed step the remaining statements still run,
// possibly with an id of 0, so on false the caller must not commit.
bool WriteSqliteReport(const SqliteStatements& s, const RawReport& report, int index,
                       bool aggregates, int64_t nowMs)
{
    bool ok = true;
    // Without aggregates the ids are worked out from the index and no host or issue row is
    // written: index 779 gives host 280 and issue 220.
    int64_t hostId = 1 + index % 500;
    int64_t issueId = 1 + index % 280;
    if (aggregates) {
        sqlite3_stmt* host = s.host.get();
        BindText(host, 1, report.hostKey);
        BindText(host, 2, report.hostIp);
        ::sqlite3_bind_int64(host, 3, nowMs);
        hostId = StepOnce(host, ok);
        sqlite3_stmt* issue = s.issue.get();
        BindText(issue, 1, report.fingerprint);
        BindText(issue, 2, report.app);
        BindText(issue, 3, report.title);
        ::sqlite3_bind_int64(issue, 4, nowMs);
        issueId = StepOnce(issue, ok);
        // The integer division cuts the time down to the start of its hour: 7500000 ms becomes
        // 7200000. Reports of the same hour thus meet in one row per issue.
        sqlite3_stmt* hour = s.hour.get();
        ::sqlite3_bind_int64(hour, 1, issueId);
        ::sqlite3_bind_int64(hour, 2, nowMs / 3600000 * 3600000);
        StepOnce(hour, ok);
        sqlite3_stmt* version = s.version.get();
        ::sqlite3_bind_int64(version, 1, issueId);
        BindText(version, 2, report.clientVersion);
        StepOnce(version, ok);
    }
    sqlite3_stmt* event = s.event.get();
    ::sqlite3_bind_int64(event, 1, nowMs);
    BindText(event, 2, report.app);
    ::sqlite3_bind_int64(event, 3, hostId);
    BindText(event, 4, report.hostIp);
    BindText(event, 5, report.hostKey);
    BindText(event, 6, report.clientVersion);
    ::sqlite3_bind_int64(event, 7, report.code);
    BindText(event, 8, report.title);
    BindText(event, 9, report.fingerprint);
    ::sqlite3_bind_int64(event, 10, issueId);
    BindText(event, 11, report.record);
    StepOnce(event, ok);
    return ok;
}

// Reports per second into a fresh store in directory.
bool RawSqliteRun(const std::string& directory, const std::vector<RawReport>& reports, int batch,
                  double seconds, bool aggregates, double& rate, std::string& error)
{
    {
        // The server's own schema, made by the store.
        store::StoreOptions options;
        options.location = directory;
        if (store::OpenStore(options, error) == nullptr) {
            return false;
        }
    }
    sqlite3* opened = nullptr;
    const std::string path = directory + "/reports.db";
    // Without the create flag a missing file is an error, not a new empty database. A failed open
    // can still hand back a connection, which is why it is closed here before returning.
    if (::sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ::sqlite3_close_v2(opened);
        error = "cannot open " + path;
        return false;
    }
    SqliteHandle db(opened);
    // Declared after db, so the statements are finalized before the connection is closed.
    SqliteStatements statements;
    // synchronous is a setting of the connection and not of the file, so it has to be set here
    // even though the store has already opened this database. The statements are prepared last,
    // and a failure in any step ends the run.
    if (!Exec(db.get(), "PRAGMA journal_mode=WAL", error) ||
        !Exec(db.get(), "PRAGMA synchronous=FULL", error) ||
        !PrepareAll(db.get(), statements, error)) {
        return false;
    }
    int64_t written = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // Takes the write lock at the start, so another writer would show up here and not in the
        // middle of a batch.
        if (!Exec(db.get(), "BEGIN IMMEDIATE", error)) {
            return false;
        }
        const int64_t nowMs = NowMs();
        for (int b = 0; b < batch; ++b) {
            // Goes round the reports in order across batches: with 1000 reports, number 1003 is
            // index 3. The size is the divisor, so reports must not be empty.
            const int index =
                static_cast<int>((written + b) % static_cast<int64_t>(reports.size()));
            if (!WriteSqliteReport(statements, reports[static_cast<size_t>(index)], index,
                                   aggregates, nowMs)) {
                // Returning with the transaction open is enough to drop the batch: closing the
                // connection rolls it back.
                error = std::string("cannot write a row: ") + ::sqlite3_errmsg(db.get());
                return false;
            }
        }
        if (!Exec(db.get(), "COMMIT", error)) {
            return false;
        }
        // Counted only after the commit, so the rate holds no report that was not stored.
        written += batch;
    }
    // The deadline is checked between batches, so the last one can run past it; dividing by the
    // real time keeps the rate right.
    rate =
        static_cast<double>(written) / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

// --- PostgreSQL -----------------------------------------------------------

struct PgCloser {
    void operator()(PGconn* connection) const { ::PQfinish(connection); }
};
using PgHandle = std::unique_ptr<PGconn, PgCloser>;

// Writes bytes as a PostgreSQL bytea literal: "Ab" becomes '\x4162'::bytea. Only hex digits come
// from the input, so quotes and zero bytes need no escaping. The unsigned loop variable keeps c >>
// 4 within 0 to 15 for bytes from 0x80 up.
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "'\\x";
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out + "'::bytea";
}

// One statement, committed on its own: the report's rows.
std::string PostgresReport(const RawReport& report, int index, bool aggregates, int64_t nowMs)
{
    const std::string now = std::to_string(nowMs);
    // %HOST% and %ISSUE% are filled in below, with plain numbers or with subqueries. Report text
    // cannot be mistaken for them, as it appears here only as hex digits.
    const std::string event =
        "INSERT INTO events (received_ms, peer, kind, app, host_id, host_ip, host_uuid, "
        "client_version, has_code, code, title, fingerprint, grouping_version, issue_id, "
        "blob_sha256, blob_size, file_name, record, body_size, analysis, analysis_status, "
        "linked_event_id) SELECT " +
        now + ", '\\x'::bytea, 'error', " + Hex(report.app) + ", %HOST%, " + Hex(report.hostIp) +
        ", " + Hex(report.hostKey) + ", " + Hex(report.clientVersion) + ", true, " +
        std::to_string(report.code) + ", " + Hex(report.title) + ", " + Hex(report.fingerprint) +
        ", 2, %ISSUE%, '', 0, '\\x'::bytea, " + Hex(report.record) + ", 0, '\\x'::bytea, '', 0";
    // Replaces the first occurrence only. The placeholder must be present, because a failed find
    // would make std::string::replace throw.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The same id formulas as in WriteSqliteReport, so both databases get alike event rows.
    if (!aggregates) {
        return replace(replace(event, "%HOST%", std::to_string(1 + index % 500)), "%ISSUE%",
                       std::to_string(1 + index % 280));
    }
    // All five inserts form one statement and commit or fail together. The parts of a WITH share
    // one snapshot and cannot see each other's new rows in the tables, so the ids travel through
    // RETURNING from h and i. hr and v run although nothing reads them. The counters are
    // qualified, as in i.event_count, because the bare name would be ambiguous with EXCLUDED.
    return "WITH h AS (INSERT INTO hosts AS h (host_key, uuid, last_ip, first_seen_ms, "
           "last_seen_ms) VALUES (" +
           Hex(report.hostKey) + ", " + Hex(report.hostKey) + ", " + Hex(report.hostIp) + ", " +
           now + ", " + now +
           ") ON CONFLICT ((sha256(host_key))) DO UPDATE SET last_ip = EXCLUDED.last_ip, "
           "last_seen_ms = EXCLUDED.last_seen_ms RETURNING id), "
           "i AS (INSERT INTO issues AS i (fingerprint, kind, app, title, first_seen_ms, "
           "last_seen_ms, event_count, host_count, status, regression, resolved_ms) VALUES (" +
           Hex(report.fingerprint) + ", 'error', " + Hex(report.app) + ", " + Hex(report.title) +
           ", " + now + ", " + now +
           ", 1, 0, 'open', false, 0) ON CONFLICT ((sha256(fingerprint))) DO UPDATE SET "
           "event_count = i.event_count + 1, last_seen_ms = EXCLUDED.last_seen_ms RETURNING id), "
           "hr AS (INSERT INTO issue_hours AS r (issue_id, hour_ms, event_count) SELECT id, " +
           std::to_string(nowMs / 3600000 * 3600000) +
           ", 1 FROM i ON CONFLICT (issue_id, hour_ms) DO UPDATE SET event_count = "
           "r.event_count + 1), "
           "v AS (INSERT INTO issue_versions AS v (issue_id, version, event_count) SELECT id, " +
           Hex(report.clientVersion) +
           ", 1 FROM i ON CONFLICT (issue_id, (sha256(version))) DO UPDATE SET event_count = "
           "v.event_count + 1) " +
           replace(replace(event, "%HOST%", "(SELECT id FROM h)"), "%ISSUE%", "(SELECT id FROM i)");
}

bool RawPostgresRun(const std::string& url, const std::vector<RawReport>& reports, int connections,
                    double seconds, bool aggregates, double& rate, std::string& error)
{
    std::vector<PgHandle> clients;
    for (int c = 0; c < connections; ++c) {
        // libpq returns a connection object even when connecting fails. The handle owns it from
        // the start, so the message can be read and the object is still freed.
        PgHandle connection(::PQconnectdb(url.c_str()));
        if (::PQstatus(connection.get()) != CONNECTION_OK) {
            error = std::string("cannot connect: ") + ::PQerrorMessage(connection.get());
            return false;
        }
        clients.push_back(std::move(connection));
    }
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> failed{0};
    // The clock starts once the connections are open, so connecting does not count against the
    // rate.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            // Each thread keeps to its own connection, since libpq does not allow two threads to
            // use one at the same time.
            PGconn* connection = clients[static_cast<size_t>(c)].get();
            // Spreads the starting points so that clients tend not to write the same issues
            // together: with 1000 reports, clients 0, 1 and 2 begin at 0, 919 and 838.
            size_t next = static_cast<size_t>(c) * 7919;
            while (Clock::now() < end) {
                const int index = static_cast<int>(next++ % reports.size());
                const std::string sql =
                    PostgresReport(reports[static_cast<size_t>(index)], index, aggregates, NowMs());
                // With no BEGIN around it, the statement is its own transaction: an OK result
                // means that it has committed.
                PGresult* result = ::PQexec(connection, sql.c_str());
                // Rows locked in another order by another client: a
                // deadlock the database breaks; that report is not counted.
                if (::PQresultStatus(result) == PGRES_COMMAND_OK) {
                    ++written;
                } else {
                    ++failed;
                }
                ::PQclear(result);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    rate = static_cast<double>(written.load()) /
           std::chrono::duration<double>(Clock::now() - start).count();
    // Single failures are tolerated and merely missing from the rate; only a run without one
    // success is an error.
    if (written.load() == 0) {
        error = "no raw insert succeeded (" + std::to_string(failed.load()) + " failed)";
        return false;
    }
    return true;
}

}  // namespace

std::vector<RawReport> RawReports(int count)
{
    std::vector<RawReport> reports;
    reports.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int host = i % 500;
        RawReport report;
        report.app = "vexil-agent-" + std::to_string(i % 7);
        report.hostIp = "10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250);
        report.hostKey = "4c4c4544-0042-3510-8052-" + std::to_string(100000000000 + host);
        report.clientVersion = "7.1.0." + std::to_string(1000 + i % 3);
        // 7 programs and 40 codes have no common factor, so 280 reports in a row give 280
        // different fingerprints. That matches the modulus of the issue ids in the events-only
        // run; the 500 hosts match the other one.
        report.code = i % 40;
        const std::string text = "scanner " + std::to_string(i % 97) +
                                 ": cannot open /var/lib/vexil/q/" + std::to_string(i) +
                                 ".bin: error " + std::to_string(i % 13);
        // The server's grouping takes the numbers out of the text: one issue
        // per program and error number.
        report.fingerprint = report.app + "/" + std::to_string(report.code);
        report.title = text;
        // Joined without JSON escaping, which holds only because the generated values contain no
        // quotes, backslashes or control characters.
        report.record = R"({"type":"err_log","vm_id":"","app_name":")" + report.app +
                        R"(","identity_ip":")" + report.hostIp + R"(","error_no":)" +
                        std::to_string(report.code) + R"(,"app_version":")" + report.clientVersion +
                        R"(","logdata":")" + text + R"(","uuid":")" + report.hostKey + R"("})";
        reports.push_back(std::move(report));
    }
    return reports;
}

// The two runs use separate directories, so the second does not start with the first one's rows.
// If only the second fails, figures keeps the first rate.
bool RawSqlite(const std::string& directory, const std::vector<RawReport>& reports, int batch,
               double seconds, RawFigures& figures, std::string& error)
{
    return RawSqliteRun(directory + "/raw-events", reports, batch, seconds, false,
                        figures.eventsOnly, error) &&
           RawSqliteRun(directory + "/raw-aggregates", reports, batch, seconds, true,
                        figures.withAggregates, error);
}

// Both runs write to the same database, so the second begins with the events of the first already
// in the table.
bool RawPostgres(const std::string& url, const std::vector<RawReport>& reports, int connections,
                 double seconds, RawFigures& figures, std::string& error)
{
    return RawPostgresRun(url, reports, connections, seconds, false, figures.eventsOnly, error) &&
           RawPostgresRun(url, reports, connections, seconds, true, figures.withAggregates, error);
}
