/*
 * Stores batches of reported events in PostgreSQL and answers queries over them: issues, hosts,
 * trends, triage, alerts and pruning. Append is the main write path: it makes day tables,
 * redirects merged fingerprints, sums the batch up in memory, then upserts hosts and issues and
 * adds figures and events. Except for the migration and the lease that holds the pruning turn,
 * work goes through RunTransaction, which bounds, retries and judges lost commits. Hosts are
 * locked before issues, and issues in fingerprint order, so that writers queue instead of
 * deadlocking. The figure tables repeat what the events say, so each change to events must add,
 * rebuild or subtract figures in the same transaction. The caches of known days and merges each
 * have their own mutex.
 */
#include "PostgresStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "BatchSummary.h"
#include "HexText.h"
#include "PostgresAlerts.h"
#include "PostgresPartitions.h"
#include "PostgresSchema.h"
#include "RowIndex.h"
#include "StorePruner.h"
#include "StoreRules.h"
#include "TriageRules.h"
#include "VersionBounds.h"

namespace store::postgres {

namespace {

// The writers, and as many again for queries, pruning and analysis.
constexpr size_t kPoolSize = 16;
// Rows per multi-row statement: well below the protocol's 65535 values.
constexpr size_t kChunkRows = 400;
// Counts the first try too. RunTransaction may therefore run a body up to four times, so a body
// must reset whatever an earlier run collected before it fills it again.
constexpr int kAttempts = 4;

// SQLSTATEs of the database's state rather than of a statement's values:
// a cancelled statement (a time bound), a lock not granted, a serialisation
// failure or deadlock that outlasted the retries, insufficient resources
// (a full disk, too many connections), a connection exception, a server
// shutting down.
bool IsStoreWideState(const std::string& state)
{
    // Compared whole, as their classes also hold states that speak of the data: 40002, for one, is
    // an integrity constraint violation.
    if (state == "57014" || state == "55P03" || state == "40001" || state == "40P01") {
        return true;
    }
    // An empty state gives an empty class and so false; RunTransaction covers a lost connection by
    // asking Usable as well. The prefix 57P takes in the shutdown states such as 57P01, while
    // 57014 of the same class is matched above.
    const std::string stateClass = state.substr(0, 2);
    return stateClass == "53" || stateClass == "08" || state.rfind("57P", 0) == 0;
}
// Maintenance allows its statements longer than the session's bound, as
// their time grows with the store. Pruning goes in chunks, but rebuilding
// the figures of the issues a chunk touched reads all their events, and the
// size bound sums every event: bounded still, as it runs unattended in each
// server, with row locks writers wait on.
constexpr int kPruneStatementMs = 10 * 60 * 1000;
// Regrouping is one transaction whose statements read and rewrite every
// event: no bound would fit every store. An operator runs it and sees it
// run; its lock waits keep the session's bound, so that it does not queue
// every writer behind it for long.
constexpr int kRegroupStatementMs = 0;
// The largest int64, used as the exclusive upper end when a filter sets no until time, so that the
// SQL keeps one shape with and without an end.
constexpr int64_t kNoBound = 9223372036854775807LL;
// Dropping a day's table waits for every transaction on the events to end,
// and new ones queue behind it: each try waits this long at most, then
// lets them go and tries again.
constexpr int kDropLockMs = 2000;
// The first try is counted: 15 waits of 2000 ms make about 30 seconds of waiting for a lock before
// RemoveEventsBefore gives up on the table with an error.
constexpr int kDropAttempts = 15;
// Days' tables made ahead of need, from yesterday on: servers' clocks
// differ a little, and the first reports of a day need not make one.
constexpr int kDaysAhead = 2;
// Making a day's table writes a few catalog rows and files, which a loaded
// server may take longer for than a short bound of a batch: at least this
// long, unless the session has no bound.
constexpr int kMakeDayStatementMs = 10000;

// Wall-clock time, because stored times are compared between servers and outlive the process. The
// waiting in AskApplied and the age of the merge cache use the steady clock instead.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An int array literal for "= ANY(...)": digits and commas only.
std::string IdArray(const std::vector<int64_t>& ids)
{
    // The ids 7 and 12 give {7,12}. An empty vector gives {}, an array that matches no row, so the
    // SQL around it stays valid.
    std::string text = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    return text + "}";
}

// The bytes with ASCII letters made small, the rest as they are: the
// escape form has every other byte as \nnn or itself, and lower() in the
// "C" collation folds only A to Z (ten times faster than translate()).
std::string FoldedBytes(const std::string& expression)
{
    // The bytes 'A' and 0xFF become the text A\377, then a\377, then the bytes 'a' and 0xFF. The
    // escapes hold only digits and backslashes, which have no case, so the round trip gives every
    // other byte back unchanged. Whatever is compared with the result must be folded too, here or
    // by FoldedGlob.
    return "decode(lower(encode(" + expression + ", 'escape') COLLATE \"C\"), 'escape')";
}

// EventAt reads these by position, 0 to 21: a column added, removed or moved here needs the same
// change there. Only the host's IP and UUID are selected, not host_id, so a query that needs the
// id must ask for it itself.
const char kEventColumns[] =
    "id, received_ms, peer, kind, app, host_ip, host_uuid, client_version, has_code, code, "
    "title, fingerprint, grouping_version, issue_id, blob_sha256, blob_size, file_name, record, "
    "body_size, analysis, analysis_status, linked_event_id";

// Expects a result whose first columns are exactly kEventColumns, in that order. Texts an agent
// chose come back through PgBytes, as they may hold NUL or invalid UTF-8; the server's own words
// come through PgText.
model::Event EventAt(const PgResult& result, int row)
{
    model::Event event;
    event.id = PgInt(result, row, 0);
    event.receivedMs = PgInt(result, row, 1);
    event.peer = PgBytes(result, row, 2);
    // The parse's result is not looked at. Setting a kind first gives the field a defined value
    // whatever the parse does with a name it does not know.
    event.kind = model::EventKind::kError;
    model::ParseEventKind(PgText(result, row, 3), event.kind);
    event.app = PgBytes(result, row, 4);
    event.hostIp = PgBytes(result, row, 5);
    event.hostUuid = PgBytes(result, row, 6);
    event.clientVersion = PgBytes(result, row, 7);
    event.hasCode = PgBool(result, row, 8);
    event.code = PgInt(result, row, 9);
    event.title = PgBytes(result, row, 10);
    event.fingerprint = PgBytes(result, row, 11);
    event.groupingVersion = static_cast<int>(PgInt(result, row, 12));
    event.issueId = PgInt(result, row, 13);
    event.blobSha256 = PgText(result, row, 14);
    event.blobSize = PgInt(result, row, 15);
    event.fileName = PgBytes(result, row, 16);
    event.record = PgBytes(result, row, 17);
    event.bodySize = PgInt(result, row, 18);
    event.analysis = PgBytes(result, row, 19);
    event.analysisStatus = PgText(result, row, 20);
    event.linkedEventId = PgInt(result, row, 21);
    return event;
}

// The i. prefix obliges each query that uses this list to name the issues table i. IssueAt reads
// the columns by position, 0 to 16, so both lists and the count below change together.
const char kIssueColumns[] =
    "i.id, i.kind, i.app, i.title, i.fingerprint, i.first_seen_ms, i.last_seen_ms, "
    "i.event_count, i.host_count, i.status, i.regression, i.resolved_ms, i.resolved_version, "
    "i.regressed_version, i.until_ms, i.until_count, i.assignee";
// How many columns kIssueColumns names: a query's own columns follow.
constexpr int kIssueColumnCount = 17;

// Reads the first 17 columns alone. ListIssues puts its range count and total behind them and
// reads those itself.
IssueRow IssueAt(const PgResult& result, int row)
{
    IssueRow issue;
    issue.id = PgInt(result, row, 0);
    issue.kind = PgText(result, row, 1);
    issue.app = PgBytes(result, row, 2);
    issue.title = PgBytes(result, row, 3);
    issue.fingerprint = PgBytes(result, row, 4);
    issue.firstSeenMs = PgInt(result, row, 5);
    issue.lastSeenMs = PgInt(result, row, 6);
    issue.count = PgInt(result, row, 7);
    issue.hosts = PgInt(result, row, 8);
    issue.status = PgText(result, row, 9);
    issue.regression = PgBool(result, row, 10);
    issue.resolvedMs = PgInt(result, row, 11);
    issue.resolvedInVersion = PgBytes(result, row, 12);
    issue.regressedInVersion = PgBytes(result, row, 13);
    issue.untilMs = PgInt(result, row, 14);
    issue.untilCount = PgInt(result, row, 15);
    issue.assignee = PgText(result, row, 16);
    // Without a time range the count in the range is the whole count. ListIssues replaces it with
    // the figure its query worked out.
    issue.rangeCount = issue.count;
    return issue;
}

// The ids of the hosts a user's "host" names: its key, its UUID, its last
// IP, or the key of a host known by that IP alone.
std::string HostIdsOf(PgParams& params, const std::string& host)
{
    // The value is bound once and named four times. Keys are compared by SHA-256 because the
    // indexes are over the digests; a plain comparison of the columns could not use them. The
    // result is a subselect in parentheses, so callers can put IN or ARRAY straight before it.
    const std::string value = params.Bytes(host);
    return "(SELECT id FROM hosts WHERE sha256(host_key) = sha256(" + value +
           ") OR sha256(uuid) = sha256(" + value + ") OR sha256(last_ip) = sha256(" + value +
           ") OR sha256(host_key) = sha256('ip:'::bytea || " + value + "))";
}

// What an issue of the list (`i`) matches; hostIssues is the array of the
// filter's host's issues when it names one.
std::string IssueConditions(PgParams& params, const IssueFilter& filter,
                            const std::string& hostIssues)
{
    // Starting from true lets each condition begin with AND. A filter field left at zero or empty
    // adds nothing, so an empty filter matches every issue.
    std::string where = "true";
    // Together the two times ask whether the issue's life overlaps the range, not whether an event
    // fell in it. An issue seen from 100 to 500 matches since 400 and until 600, but not since
    // 501. One that was quiet throughout the range still matches, and its range count may then be
    // 0.
    if (filter.sinceMs != 0) {
        where += " AND i.last_seen_ms >= " + params.Int(filter.sinceMs);
    }
    if (filter.untilMs != 0) {
        where += " AND i.first_seen_ms < " + params.Int(filter.untilMs);
    }
    if (!filter.kind.empty()) {
        where += " AND i.kind = " + params.Text(filter.kind);
    }
    if (!filter.app.empty()) {
        where += " AND i.app = " + params.Bytes(filter.app);
    }
    if (!filter.status.empty()) {
        where += " AND i.status = " + params.Text(filter.status);
    }
    // Found by position rather than LIKE, so a percent sign or underscore typed by the user stands
    // for itself. Both sides are folded, which makes the search blind to ASCII case.
    if (!filter.text.empty()) {
        where += " AND position(" + FoldedBytes(params.Bytes(filter.text)) + " IN " +
                 FoldedBytes("i.title") + ") > 0";
    }
    // The array expression already carries its parameters. ListIssues may put the same text into
    // its range sums too, which then refer to the same bound values.
    if (!hostIssues.empty()) {
        where += " AND i.id = ANY(" + hostIssues + ")";
    }
    return where;
}

// A pattern with '*' for any run of characters -> LIKE's, its ASCII
// letters made small (matched against FoldedBytes), '\' escaping.
std::string FoldedGlob(const std::string& glob)
{
    // The glob Foo*_v1 becomes foo%\_v1: the star turns into LIKE's wildcard, and the underscore
    // is escaped so that it matches only itself. LIKE compares the whole value, so a glob without
    // a star must equal it entirely apart from case.
    std::string pattern;
    for (const char c : glob) {
        if (c == '*') {
            pattern += '%';
            continue;
        }
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        // Done by hand rather than with the locale's tolower, so that exactly the letters A to Z
        // change, as lower() in the "C" collation does on the other side. Bytes above ASCII pass
        // through untouched.
        pattern += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return pattern;
}

// Every word or phrase, as one tsquery that needs them all.
std::string SearchQuery(PgParams& params, const std::vector<std::string>& words)
{
    // Two entries give (phraseto_tsquery('simple', $1) && phraseto_tsquery('simple', $2)), with
    // whatever parameter numbers come next. The 'simple' configuration must be the one
    // issue_search_text builds its documents with, or words would be reduced differently and not
    // meet. No words would give empty parentheses, which is not valid SQL: call this only with
    // words, as ListIssues does.
    std::string query;
    for (const std::string& word : words) {
        query += (query.empty() ? "" : " && ") + std::string("phraseto_tsquery('simple', ") +
                 params.Text(word) + ")";
    }
    return "(" + query + ")";
}

// The query language's conditions, or false with the refusal of a state
// this store does not keep.
// versions: those of the store within the filter's version bounds.
bool FindingConditions(PgParams& params, const IssueFilter& filter,
                       const std::vector<std::string>& versions, std::string& where,
                       std::string& error)
{
    // Kinds are alternatives, unlike the conditions themselves, which must all hold. Everything
    // here is appended to where, which has to hold a complete condition already, such as the one
    // IssueConditions returns.
    if (!filter.kinds.empty()) {
        PgArray kinds;
        for (const std::string& kind : filter.kinds) {
            kinds.Text(kind);
        }
        where += " AND i.kind = ANY(" + params.Text(kinds.Literal()) + "::text[])";
    }
    if (!filter.appPattern.empty()) {
        where +=
            " AND " + FoldedBytes("i.app") + " LIKE " + params.Bytes(FoldedGlob(filter.appPattern));
    }
    // Version order is not worked out in SQL: the caller narrows the known versions with
    // VersionsWithin first, and only equality is left to test. No version within the bounds means
    // no issue can match, hence false, and then no array is bound. The digests are compared so
    // that the index over sha256(version) can serve.
    if (!filter.versionBounds.empty()) {
        PgArray array;
        for (const std::string& version : versions) {
            array.Bytes(version);
        }
        where += versions.empty()
                     ? " AND false"
                     : " AND i.id IN (SELECT issue_id FROM issue_versions WHERE sha256(version) = "
                       "ANY(ARRAY(SELECT sha256(v) FROM unnest(" +
                           params.Text(array.Literal()) + "::bytea[]) v)))";
    }
    // Each state adds its own condition and all must hold, so resolved and unresolved together
    // match nothing. Regressed tests the flag and not the status, so it can be combined with
    // either. An unknown state refuses the whole filter rather than being passed over.
    for (const std::string& state : filter.states) {
        if (state == "unresolved") {
            where += " AND i.status = 'open'";
        } else if (state == "resolved") {
            where += " AND i.status = 'resolved'";
        } else if (state == "regressed") {
            where += " AND i.regression";
        } else {
            error = std::string(kUnknownFilter) + "is:" + state;
            return false;
        }
    }
    // These bound the issue's own first and last times, unlike sinceMs and untilMs, which ask for
    // an overlap. From is inclusive, before is exclusive, and 0 means not set.
    const std::pair<int64_t, const char*> bounds[] = {
        {filter.firstSeenFromMs, " AND i.first_seen_ms >= "},
        {filter.firstSeenBeforeMs, " AND i.first_seen_ms < "},
        {filter.lastSeenFromMs, " AND i.last_seen_ms >= "},
        {filter.lastSeenBeforeMs, " AND i.last_seen_ms < "},
    };
    for (const auto& [ms, condition] : bounds) {
        if (ms != 0) {
            where += condition + params.Int(ms);
        }
    }
    // An issue has a dump when it is one itself, or when a dump is linked to one of its events: d
    // is the dump and e the event it points at. LinkEvents writes the link on both events, so
    // looking from the dump's side is enough. An unlinked dump holds 0, which is no event's id,
    // and joins nothing.
    if (filter.hasDump) {
        // Dumps have content files: the partial index of those finds them.
        where +=
            " AND (i.kind = 'core-dump' OR i.id IN (SELECT e.issue_id FROM events d "
            "JOIN events e ON e.id = d.linked_event_id WHERE d.blob_sha256 <> '' "
            "AND d.kind = 'core-dump'))";
    }
    // Words: ListIssues joins the full-text index's matches.
    for (const TagCondition& condition : filter.tags) {
        // The names of one condition are alternatives for the tag's name. Every condition gets a
        // subquery of its own, so two conditions may be met by two different hosts of the issue. A
        // tag is what the host last said of itself, not what it said when the event came.
        PgArray names;
        for (const std::string& name : condition.names) {
            names.Text(name);
        }
        where +=
            " AND i.id IN (SELECT ih.issue_id FROM host_tags t JOIN issue_hosts ih "
            "ON ih.host_id = t.host_id WHERE t.tag = ANY(" +
            params.Text(names.Literal()) + "::text[]) AND " + FoldedBytes("t.value") + " LIKE " +
            params.Bytes(FoldedGlob(condition.pattern)) + ")";
    }
    return true;
}

// Runs a multi-row statement over items, kChunkRows rows at a time: head,
// then one "(...)" per item made by row, then tail; each sees every result.
template <typename Items, typename Row>
bool RunChunked(PgConnection& connection, const Items& items, const std::string& head,
                const std::string& tail, const Row& row,
                const std::function<void(const PgResult&)>& each, std::string& error)
{
    // A thousand items run as statements of 400, 400 and 200 rows, each with parameters counted
    // anew. No items means no statement and success. A failure leaves the earlier chunks done, so
    // the caller must be in a transaction that it rolls back.
    auto it = items.begin();
    while (it != items.end()) {
        PgParams params;
        std::string sql = head;
        for (size_t n = 0; n < kChunkRows && it != items.end(); ++n, ++it) {
            sql += (n == 0 ? "(" : ",(") + row(params, *it) + ")";
        }
        sql += tail;
        PgResult result;
        if (!connection.Run(sql, params, &result, error)) {
            return false;
        }
        if (each) {
            each(result);
        }
    }
    return true;
}

// The figures of the given issues (of all with all) built anew from their
// events; an issue left without events goes.
bool RebuildIssues(PgConnection& connection, const std::vector<int64_t>& ids, bool all,
                   std::string& error)
{
    // An empty list is nothing to do. Only all widens the work to every issue, so a prune that
    // touched no issue cannot set off a rebuild of the whole store.
    if (!all && ids.empty()) {
        return true;
    }
    // One set of parameters goes with every step below, and PostgreSQL refuses a bound value that
    // the statement does not name. A step added here must therefore use the list; with all,
    // nothing is bound and the conditions read true.
    PgParams params;
    // Two spellings of one condition: events and the figure tables carry issue_id, the issues
    // table carries id.
    std::string which = "true";
    std::string whichIssue = "true";
    if (!all) {
        const std::string list = IdList(params, ids);
        which = "issue_id = ANY(" + list + ")";
        whichIssue = "id = ANY(" + list + ")";
    }
    // The hour an event counts in, as a batch counts it (store::FloorTo).
    const std::string hour = HourOf("received_ms");
    // Issue rows first, in fingerprint order, as every writer takes them.
    const std::vector<std::string> steps = {
        "SELECT id FROM issues WHERE " + whichIssue + " ORDER BY fingerprint FOR UPDATE",
        "DELETE FROM issue_hosts WHERE " + which,
        "INSERT INTO issue_hosts (issue_id, host_id, event_count, last_seen_ms)"
        " SELECT issue_id, host_id, count(*), max(received_ms) FROM events WHERE " +
            which + " GROUP BY issue_id, host_id",
        "DELETE FROM issue_versions WHERE " + which,
        "INSERT INTO issue_versions (issue_id, version, event_count)"
        " SELECT issue_id, client_version, count(*) FROM events WHERE " +
            which + " AND client_version <> ''::bytea GROUP BY issue_id, client_version",
        "DELETE FROM issue_hours WHERE " + which,
        "INSERT INTO issue_hours (issue_id, hour_ms, event_count)"
        " SELECT issue_id, " +
            hour + ", count(*) FROM events WHERE " + which + " GROUP BY 1, 2",
        "UPDATE issues i SET event_count = a.c, host_count = a.h, first_seen_ms = a.f,"
        " last_seen_ms = a.l FROM (SELECT issue_id, count(*) AS c, count(DISTINCT host_id) AS h,"
        " min(received_ms) AS f, max(received_ms) AS l FROM events WHERE " +
            which + " GROUP BY issue_id) a WHERE i.id = a.issue_id",
        "DELETE FROM issues WHERE " + whichIssue +
            " AND NOT EXISTS (SELECT 1 FROM events e WHERE e.issue_id = issues.id)",
    };
    // The order matters. Locks come first; each figure table is emptied before it is filled, or
    // the old rows would collide with its unique key; issues are dropped last. An issue without
    // events has no row in the aggregate, so the UPDATE passes it by and the final DELETE takes
    // it. A failure midway leaves figures half built until the caller rolls back.
    for (const std::string& step : steps) {
        if (!connection.Run(step, params, nullptr, error)) {
            return false;
        }
    }
    return true;
}

// The per-kind counts of the given hosts built anew from their events.
bool RebuildHostKinds(PgConnection& connection, const std::vector<int64_t>& hosts,
                      std::string& error)
{
    // Only the counts go and come back. The host's own row stays even when its last event is gone,
    // and then simply has no kinds.
    if (hosts.empty()) {
        return true;
    }
    PgParams params;
    const std::string list = IdList(params, hosts);
    return connection.Run("DELETE FROM host_kinds WHERE host_id = ANY(" + list + ")", params,
                          nullptr, error) &&
           connection.Run(
               "INSERT INTO host_kinds (host_id, kind, event_count) SELECT host_id,"
               " kind, count(*) FROM events WHERE host_id = ANY(" +
                   list + ") GROUP BY host_id, kind",
               params, nullptr, error);
}

}  // namespace

// The session's statement bound is kept beside the pool because MakeDays has to compare its own
// minimum with it.
PostgresStore::PostgresStore(const std::string& url, const PgSessionBounds& bounds)
    : m_pool(url, kPoolSize, bounds), m_sessionStatementMs(bounds.statementMs)
{
}

// The steps depend on each other: the contents' place is opened, the schema is migrated, and only
// then can the days' tables be made, as they are partitions the migrated events table needs. A
// failure at any step gives null and an error, and the half-opened store goes with its unique_ptr.
std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& url,
                                                   const std::string& blobDirectory,
                                                   std::string& error,
                                                   const PgSessionBounds& bounds)
{
    if (blobDirectory.empty()) {
        error = "a PostgreSQL store needs a blob directory (a volume every server shares)";
        return nullptr;
    }
    std::unique_ptr<PostgresStore> store(new PostgresStore(url, bounds));
    // The directory's name doubles as a switch: the value kBlobsInDatabase keeps contents behind
    // the store itself, and any other value is opened as a directory.
    const bool opened = blobDirectory == kBlobsInDatabase
                            ? store->m_blobs.OpenBacked(*store, error)
                            : store->m_blobs.Open(blobDirectory, error);
    if (!opened) {
        return nullptr;
    }
    // Held until Open returns, so MakeDaysAround below works on a second connection. The pool's
    // sixteen leave room for that.
    PgPool::Lease lease;
    if (!store->m_pool.Acquire(lease, error) || !MigratePostgres(*lease, error)) {
        error = "PostgreSQL store: " + error;
        return nullptr;
    }
    if (!store->MakeDaysAround(NowMs(), error)) {
        error = "PostgreSQL store: " + error;
        return nullptr;
    }
    return store;
}

// With default flags the begin and the commit are made around the body, which should then do
// neither itself.
bool PostgresStore::Transaction(const Body& body, std::string& error)
{
    return Transaction(body, error, TransactionFlags());
}

// Folds the status into yes or no. Append and MakeDays call RunTransaction directly, because their
// callers must tell a store that is unavailable from a batch that was refused.
bool PostgresStore::Transaction(const Body& body, std::string& error, TransactionFlags flags)
{
    return RunTransaction(body, error, flags).stored();
}

// Runs the body on a leased connection and commits, trying again only where nothing can have been
// applied: after a serialisation failure, a deadlock, or a connection lost before COMMIT was sent.
// kRefused means the statement or its values were at fault and the same work would fail again;
// kUnavailable means the state of the database was. The tries follow each other without a pause,
// each with a fresh lease.
StoreStatus PostgresStore::RunTransaction(const Body& body, std::string& error,
                                          TransactionFlags flags)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        PgPool::Lease lease;
        if (!m_pool.Acquire(lease, error)) {
            return StoreStatus::kUnavailable;
        }
        bool committing = false;
        // The connection comes from a pool and may have committed for someone else before.
        // CommitSent further down must speak of this try alone.
        lease->ClearCommit();
        PgParams bound;
        // The third argument makes the setting local to the transaction, so the connection goes
        // back to the pool unchanged. SET itself takes no bound values, hence the function. A
        // pruning body, for example, sends 600000 here.
        const std::string setBound = "SELECT set_config('statement_timeout', " +
                                     bound.Text(std::to_string(flags.statementMs)) + ", true)";
        // A negative statementMs leaves the session's bound in place and sends nothing, while 0
        // lifts the bound. A body that begins its own transaction should leave it negative, as a
        // setting made before that begin would end with its own statement.
        const bool begun = (flags.beginInBody || lease->Begin(error)) &&
                           (flags.statementMs < 0 || lease->Run(setBound, bound, nullptr, error));
        // The connection waits for answers as long as the server may work.
        lease->UseStatementBound(flags.statementMs);
        const bool done = begun && body(*lease, error);
        // Such a body returns true only once its own commit was answered, so there is nothing left
        // to send.
        if (done && flags.commitInBody) {
            lease->UseStatementBound(-1);
            return StoreStatus::kStored;
        }
        if (done) {
            committing = true;
            const bool committed = lease->Run("COMMIT", error);
            lease->UseStatementBound(-1);
            if (committed) {
                return StoreStatus::kStored;
            }
        }
        // The transaction's own bound ends with it.
        lease->UseStatementBound(-1);
        // The commit may also have gone out inside the body, together with its last statement, and
        // failed there. Either way the outcome is open once the connection is lost.
        committing = committing || lease->CommitSent();
        // Read before the ROLLBACK below, which is a statement of its own and may replace the
        // state.
        const std::string state = lease->LastState();
        const bool usable = lease->Usable();
        if (usable) {
            std::string ignored;
            lease->Run("ROLLBACK", ignored);
        } else {
            lease.Discard();
        }
        bool applied = false;
        // The one unclear case: COMMIT went out and the connection broke before the answer came.
        // With a usable connection the server has answered, and a failed commit was surely not
        // applied. Without an applied question, or without a yes to it, the try counts as failed.
        if (committing && !usable && flags.applied && AskApplied(flags, applied) && applied) {
            return StoreStatus::kStored;
        }
        // Tells the caller why the try failed: Append looks for 23514 and RemoveEventsBefore for
        // 55P03. A try that got no connection returns earlier and leaves the string as it was.
        if (flags.failedState != nullptr) {
            *flags.failedState = state;
        }
        const StoreStatus failed =
            !usable || IsStoreWideState(state) ? StoreStatus::kUnavailable : StoreStatus::kRefused;
        // A COMMIT whose answer was lost may have been applied: not again.
        const bool again = state == "40001" || state == "40P01" || (!usable && !committing);
        if (!again || attempt + 1 == kAttempts) {
            return failed;
        }
    }
    return StoreStatus::kUnavailable;
}

// The result says whether the database could be asked at all, and applied holds its answer. The
// question runs on a new connection, as the one that sent the COMMIT is gone.
bool PostgresStore::AskApplied(const TransactionFlags& flags, bool& applied)
{
    // Long enough for a quick restart, well inside an agent's 30 s post
    // time-out: past it the answer is 503, and the report may come again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded twice: 100 pauses of 100 ms make ten seconds when tries fail at once, and the clock
    // ends it when single tries are slow. A try already running is not cut short by this loop.
    for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < end; ++attempt) {
        {
            // The inner block gives the lease back before the pause, so that no connection is kept
            // from other threads while this one sleeps.
            PgPool::Lease lease;
            std::string error;
            if (m_pool.Acquire(lease, error)) {
                if (flags.applied(*lease, applied, error)) {
                    return true;
                }
                if (!lease->Usable()) {
                    lease.Discard();
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Serves single writing statements as well, such as those of SetIssueResolved and EvictOldestBlob:
// the commit follows the body, and true is returned only after it. A retry runs the statement
// again and replaces the result.
bool PostgresStore::Query(const std::string& sql, const PgParams& params, PgResult& result,
                          std::string& error)
{
    // In a transaction of its own, for the store's bounds: a session's
    // settings do not hold behind a pooler in transaction mode.
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return connection.Run(sql, params, &result, failure);
    };
    return Transaction(body, error);
}

namespace {

// The hosts and issues of a batch, each row locked in the order of the
// arrays (sorted by key): hosts first, then issues, in every transaction.
const char kUpsertHostsAndIssues[] =
    "WITH h AS (INSERT INTO hosts AS h (host_key, uuid, last_ip, first_seen_ms, last_seen_ms)"
    " SELECT * FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::bigint[], $5::bigint[])"
    " ON CONFLICT ((sha256(host_key))) DO UPDATE SET last_ip = CASE WHEN"
    " EXCLUDED.last_seen_ms >= h.last_seen_ms THEN EXCLUDED.last_ip ELSE h.last_ip END,"
    " first_seen_ms = LEAST(h.first_seen_ms, EXCLUDED.first_seen_ms),"
    " last_seen_ms = GREATEST(h.last_seen_ms, EXCLUDED.last_seen_ms)"
    " RETURNING id, encode(sha256(host_key), 'hex') AS hash),"
    // One emptied by a move takes the newcomer's names; what a new event
    // does to a triaged issue is decided on its returned state.
    // A new issue's id follows the order its first event came in ($6: that
    // rank), though rows are written in fingerprint order.
    " r AS MATERIALIZED (SELECT n, nextval('issues_id_seq') AS id"
    " FROM generate_series(1, $14::bigint) AS n),"
    " i AS (INSERT INTO issues AS i (id, fingerprint, kind, app, title, first_seen_ms,"
    " last_seen_ms, event_count, host_count, status, regression, resolved_ms)"
    " SELECT (SELECT r.id FROM r WHERE r.n = u.rank), u.fingerprint, u.kind, u.app, u.title,"
    " u.first_ms, u.last_ms, u.n, 0,"
    " 'open', false, 0 FROM unnest($6::bigint[], $7::bytea[], $8::text[], $9::bytea[],"
    " $10::bytea[], $11::bigint[], $12::bigint[], $13::bigint[])"
    " AS u(rank, fingerprint, kind, app, title, first_ms, last_ms, n)"
    " ON CONFLICT ((sha256(fingerprint))) DO UPDATE SET"
    " event_count = i.event_count + EXCLUDED.event_count,"
    " first_seen_ms = LEAST(i.first_seen_ms, EXCLUDED.first_seen_ms),"
    " last_seen_ms = GREATEST(i.last_seen_ms, EXCLUDED.last_seen_ms),"
    " title = CASE WHEN i.event_count = 0 THEN EXCLUDED.title ELSE i.title END,"
    " kind = CASE WHEN i.event_count = 0 THEN EXCLUDED.kind ELSE i.kind END,"
    " app = CASE WHEN i.event_count = 0 THEN EXCLUDED.app ELSE i.app END"
    " RETURNING id, encode(sha256(fingerprint), 'hex') AS hash, status, resolved_version,"
    " until_ms, until_count, event_count)"
    " SELECT 'h', id, hash, NULL::text, NULL::bytea, 0::bigint, 0::bigint, 0::bigint FROM h"
    " UNION ALL SELECT 'i', id, hash, status, resolved_version, until_ms, until_count,"
    " event_count FROM i"
    // And the ids of the batch's events ($15 of them), by their place.
    " UNION ALL SELECT 'e', nextval('events_id_seq'), n::text, NULL::text, NULL::bytea,"
    " 0::bigint, 0::bigint, 0::bigint FROM generate_series(1, $15::bigint) AS n";

// Everything else of a batch. A host new to an issue counts once, however
// many servers add it at the same moment: only the statement that inserted
// the issue_hosts row adds.
const char kAddFigures[] =
    "WITH ih AS (INSERT INTO issue_hosts AS h (issue_id, host_id, event_count, last_seen_ms)"
    " SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[])"
    " ON CONFLICT (issue_id, host_id) DO UPDATE SET event_count = h.event_count +"
    " EXCLUDED.event_count, last_seen_ms = GREATEST(h.last_seen_ms, EXCLUDED.last_seen_ms)"
    " RETURNING issue_id, (xmax = 0) AS inserted),"
    " hc AS (UPDATE issues i SET host_count = i.host_count + n.c FROM (SELECT issue_id,"
    " count(*) AS c FROM ih WHERE inserted GROUP BY issue_id) n WHERE i.id = n.issue_id"
    " RETURNING 1),"
    " iv AS (INSERT INTO issue_versions AS v (issue_id, version, event_count)"
    " SELECT * FROM unnest($5::bigint[], $6::bytea[], $7::bigint[])"
    " ON CONFLICT (issue_id, (sha256(version))) DO UPDATE SET event_count ="
    " v.event_count + EXCLUDED.event_count RETURNING 1),"
    " hr AS (INSERT INTO issue_hours AS h (issue_id, hour_ms, event_count)"
    " SELECT * FROM unnest($8::bigint[], $9::bigint[], $10::bigint[])"
    " ON CONFLICT (issue_id, hour_ms) DO UPDATE SET event_count = h.event_count +"
    " EXCLUDED.event_count RETURNING 1),"
    " hv AS (INSERT INTO host_versions (host_id, version)"
    " SELECT * FROM unnest($11::bigint[], $12::bytea[]) ON CONFLICT DO NOTHING RETURNING 1),"
    " hk AS (INSERT INTO host_kinds AS k (host_id, kind, event_count)"
    " SELECT * FROM unnest($13::bigint[], $14::text[], $15::bigint[])"
    " ON CONFLICT (host_id, kind) DO UPDATE SET event_count = k.event_count +"
    " EXCLUDED.event_count RETURNING 1),"
    // The content file was (re)written before the event came: it is there.
    " b AS (INSERT INTO blobs (sha256, size, stored_ms, evicted_ms)"
    " SELECT s, z, t, 0 FROM unnest($16::text[], $17::bigint[], $18::bigint[]) AS u(s, z, t)"
    " ON CONFLICT (sha256) DO UPDATE SET evicted_ms = 0 RETURNING 1),"
    " e AS (INSERT INTO events (id, received_ms, peer, kind, app, host_ip, host_uuid,"
    " client_version, has_code, code, title, fingerprint, grouping_version, issue_id,"
    " blob_sha256, blob_size, file_name, record, body_size, analysis, analysis_status,"
    " linked_event_id, host_id) SELECT * FROM unnest($19::bigint[], $20::bigint[],"
    " $21::bytea[], $22::text[], $23::bytea[], $24::bytea[], $25::bytea[], $26::bytea[],"
    " $27::boolean[], $28::bigint[], $29::bytea[], $30::bytea[], $31::integer[],"
    " $32::bigint[], $33::text[], $34::bigint[], $35::bytea[], $36::bytea[], $37::bigint[],"
    " $38::bytea[], $39::text[], $40::bigint[], $41::bigint[]))"
    " SELECT 1";

// ids[k]: the id of the returned row of table ("h" or "i") whose key's
// SHA-256 is digests[k]. False when one of them is missing.
bool IdsByDigest(const PgResult& rows, const char* table, const std::vector<std::string>& digests,
                 std::vector<int64_t>& ids, std::vector<int>* rowsOf = nullptr)
{
    // Rows come back in no promised order and keys may hold any byte, so they are matched by the
    // hex digest the statement returns. That works only while text::Sha256Hex writes the same
    // lower-case hex as encode(..., 'hex').
    if (rowsOf != nullptr) {
        rowsOf->assign(digests.size(), -1);
    }
    RowIndex index;
    for (size_t k = 0; k < digests.size(); ++k) {
        index.Insert(HashText(digests[k]), k);
    }
    ids.assign(digests.size(), 0);
    size_t matched = 0;
    for (int i = 0; i < PgRows(rows); ++i) {
        if (PgText(rows, i, 0) != table) {
            continue;
        }
        const std::string digest = PgText(rows, i, 2);
        // The index is asked by hash, and two digests may share one, so the comparison confirms
        // the hit.
        const size_t k =
            index.Find(HashText(digest), [&](size_t row) { return digests[row] == digest; });
        // An id of 0 marks a place not yet filled, as the sequences start at 1. The test keeps a
        // repeated row from being counted twice, which would hide a missing one in the final
        // comparison.
        if (k != RowIndex::kNone && ids[k] == 0) {
            ids[k] = PgInt(rows, i, 1);
            if (rowsOf != nullptr) {
                (*rowsOf)[k] = i;
            }
            ++matched;
        }
    }
    return matched == digests.size();
}

// The batch's hosts and issues, each row locked in the order of its key;
// hostIds and issueIds by the summary's indexes.
// Begins the batch's transaction with it, in the same round trip; eventIds
// are the ids the events get, in their order.
bool UpsertHostsAndIssues(PgConnection& connection, const BatchSummary& batch, size_t events,
                          std::vector<int64_t>& hostIds, std::vector<int64_t>& issueIds,
                          std::vector<int64_t>& eventIds, std::vector<TriageState>& states,
                          std::string& failure)
{
    // One array per column, parallel by row, for $1 to $5. The walk goes by key because the
    // statement locks the rows in the order it is given them, and two batches naming the same
    // hosts must meet them in the same order.
    PgArray hostKeys, uuids, lastIps, hostFirst, hostLast;
    for (const size_t h : batch.HostsByKey()) {
        const BatchSummary::Host& host = batch.Hosts()[h];
        hostKeys.Bytes(host.key);
        // The address and the last time come from the host's latest event of the batch. On a
        // conflict the statement takes the address only when that event is not older than what the
        // row has, so a late batch does not bring an old address back.
        uuids.Bytes(host.latest->hostUuid);
        lastIps.Bytes(host.latest->hostIp);
        hostFirst.Int(host.firstMs);
        hostLast.Int(host.latest->receivedMs);
    }
    PgArray issueProposed, fingerprints, kinds, apps, titles, issueFirst, issueLast, counts;
    for (const size_t i : batch.IssuesByFingerprint()) {
        const BatchSummary::Issue& issue = batch.Issues()[i];
        // The rank is the issue's index in the summary plus one, matching generate_series, which
        // starts at 1: index 0 gets the first id drawn. An id is drawn for every issue of the
        // batch, known ones too, so gaps in the ids are normal.
        issueProposed.Int(static_cast<int64_t>(i) + 1);
        fingerprints.Bytes(issue.first->fingerprint);
        kinds.Text(model::EventKindName(issue.first->kind));
        apps.Bytes(issue.first->app);
        titles.Bytes(issue.first->title);
        issueFirst.Int(issue.firstMs);
        issueLast.Int(issue.lastMs);
        counts.Int(issue.count);
    }
    PgParams upsert;
    // The order of this list is the numbering $1 to $13, with the two counts after it as $14 and
    // $15. Changing it means changing the SQL as well.
    for (const PgArray* array :
         {&hostKeys, &uuids, &lastIps, &hostFirst, &hostLast, &issueProposed, &fingerprints, &kinds,
          &apps, &titles, &issueFirst, &issueLast, &counts}) {
        upsert.Text(array->Literal());
    }
    upsert.Int(static_cast<int64_t>(batch.Issues().size()));
    upsert.Int(static_cast<int64_t>(events));
    PgResult rows;
    // Sends the BEGIN too, which is why Append sets beginInBody and why this must be the first
    // statement of its body.
    if (!connection.BeginAndRun(kUpsertHostsAndIssues, upsert, &rows, failure)) {
        return false;
    }
    // Rows marked e carry the event's place, from 1, as text in the digest column: place 3 fills
    // eventIds[2]. The place decides and not the row order, as UNION ALL promises none. A place
    // out of range or named twice is passed over and then shows in the count.
    eventIds.assign(events, 0);
    size_t placed = 0;
    for (int i = 0; i < PgRows(rows); ++i) {
        if (PgText(rows, i, 0) != "e") {
            continue;
        }
        const int64_t place = std::strtoll(PgText(rows, i, 2).c_str(), nullptr, 10);
        if (place >= 1 && static_cast<size_t>(place) <= events && eventIds[place - 1] == 0) {
            eventIds[place - 1] = PgInt(rows, i, 1);
            ++placed;
        }
    }
    if (placed != events) {
        failure = "the database gave too few ids";
        return false;
    }
    // Digests go by the summary's own indexes, not by the key order used for the arrays above.
    // hostIds[batch.HostOf(i)] and issueIds[batch.IssueOf(i)] rely on exactly that.
    std::vector<std::string> hostDigests;
    for (const BatchSummary::Host& host : batch.Hosts()) {
        hostDigests.push_back(text::Sha256Hex(host.key));
    }
    std::vector<std::string> issueDigests;
    for (const BatchSummary::Issue& issue : batch.Issues()) {
        issueDigests.push_back(text::Sha256Hex(issue.first->fingerprint));
    }
    std::vector<int> issueRows;
    if (!IdsByDigest(rows, "h", hostDigests, hostIds) ||
        !IdsByDigest(rows, "i", issueDigests, issueIds, &issueRows)) {
        failure = "a host or issue row was not returned";
        return false;
    }
    // Columns 3 to 7 are filled for issue rows only. RETURNING gives the row as the upsert left
    // it, so count already includes this batch, while the status is still the one from before it.
    states.assign(issueRows.size(), TriageState());
    for (size_t k = 0; k < issueRows.size(); ++k) {
        TriageState& state = states[k];
        state.status = PgText(rows, issueRows[k], 3);
        state.resolvedInVersion = PgBytes(rows, issueRows[k], 4);
        state.untilMs = PgInt(rows, issueRows[k], 5);
        state.untilCount = PgInt(rows, issueRows[k], 6);
        state.count = PgInt(rows, issueRows[k], 7);
    }
    return true;
}

// An issue the batch reopens, or whose ignore or snooze it ends: its new
// state and history entry. An open issue, the common case, costs nothing
// beyond the upsert's returned columns.
bool ApplyArrivals(PgConnection& connection, const BatchSummary& batch,
                   const std::vector<int64_t>& issueIds, std::vector<TriageState>& states,
                   std::string& failure)
{
    // states runs parallel to batch.Issues() and issueIds, all by the summary's index. It is
    // filled anew by each upsert, so changing it in place here does no harm when the transaction
    // is tried again.
    for (size_t i = 0; i < states.size(); ++i) {
        TriageState& state = states[i];
        if (state.status == "open") {
            continue;
        }
        std::string action;
        std::string detail;
        const int64_t lastMs = batch.Issues()[i].lastMs;
        // ApplyArrival decides and writes the new state, action and detail; false leaves the issue
        // as it is. It sees the highest version and the latest time of the batch, so one batch
        // makes at most one change and one history entry per issue.
        if (!ApplyArrival(HighestVersionOf(batch, i), lastMs, state, action, detail)) {
            continue;
        }
        // The update and its history entry are one statement, and the entry is selected from the
        // updated row: there is no entry without a change. Its time is that of the batch's last
        // event of the issue, not the time of writing.
        PgParams params;
        const std::string id = params.Int(issueIds[i]);
        const std::string sql =
            "WITH u AS (UPDATE issues SET status = " + params.Text(state.status) +
            ", regression = " + params.Bool(state.regression) +
            ", regressed_version = " + params.Bytes(state.regressedInVersion) +
            ", until_ms = " + params.Int(state.untilMs) +
            ", until_count = " + params.Int(state.untilCount) + " WHERE id = " + id +
            " RETURNING id) INSERT INTO issue_history (issue_id, at_ms, actor, action, detail)"
            " SELECT id, " +
            params.Int(lastMs) + ", '', " + params.Text(action) + ", " + params.Bytes(detail) +
            " FROM u";
        if (!connection.Run(sql, params, nullptr, failure)) {
            return false;
        }
    }
    return true;
}

// The events' own columns of kAddFigures: $19 to $41.
void AddEventColumns(const BatchSummary& batch, const std::vector<model::Event>& events,
                     const std::vector<int64_t>& eventIds, const std::vector<int64_t>& hostIds,
                     const std::vector<int64_t>& issueIds, std::vector<PgArray>& columns)
{
    // Takes the parameter's number as the SQL writes it, from 1: add(19) fills columns[18], which
    // is bound as $19.
    const auto add = [&](size_t column) -> PgArray& { return columns[column - 1]; };
    for (size_t i = 0; i < events.size(); ++i) {
        // The INSERT selects * from unnest, so position alone ties a value to its column, and the
        // order must be that of the column list in kAddFigures. host_id comes last there, hence
        // 41. Every event adds to all 23 arrays, which keeps them of equal length.
        const model::Event& e = events[i];
        add(19).Int(eventIds[i]);
        add(20).Int(e.receivedMs);
        add(21).Bytes(e.peer);
        add(22).Text(model::EventKindName(e.kind));
        add(23).Bytes(e.app);
        add(24).Bytes(e.hostIp);
        add(25).Bytes(e.hostUuid);
        add(26).Bytes(e.clientVersion);
        add(27).Bool(e.hasCode);
        add(28).Int(e.code);
        add(29).Bytes(e.title);
        add(30).Bytes(e.fingerprint);
        add(31).Int(e.groupingVersion);
        add(32).Int(issueIds[batch.IssueOf(i)]);
        add(33).Text(e.blobSha256);
        add(34).Int(e.blobSize);
        add(35).Bytes(e.fileName);
        add(36).Bytes(e.record);
        add(37).Int(e.bodySize);
        add(38).Bytes(e.analysis);
        add(39).Text(e.analysisStatus);
        add(40).Int(e.linkedEventId);
        add(41).Int(hostIds[batch.HostOf(i)]);
    }
}

// The hosts' tags, when the batch's reports described their hosts: a later
// description replaces an earlier one. The hosts' rows are locked already.
bool AddHostTags(PgConnection& connection, const BatchSummary& batch,
                 const std::vector<int64_t>& hostIds, std::string& failure)
{
    if (batch.HostTags().empty()) {
        return true;
    }
    // ON CONFLICT DO UPDATE refuses to touch one row twice in a statement, so the summary must
    // bring each host and tag at most once. A description exactly as old as the stored one
    // replaces it; an older one changes nothing.
    PgArray hosts, tags, values, seen;
    for (const BatchSummary::HostTag& row : batch.HostTags()) {
        hosts.Int(hostIds[row.host]);
        tags.Text(row.tag);
        values.Bytes(row.value);
        seen.Int(row.seenMs);
    }
    PgParams params;
    const std::string sql =
        "INSERT INTO host_tags AS t (host_id, tag, value, seen_ms) SELECT * FROM unnest(" +
        params.Text(hosts.Literal()) + "::bigint[], " + params.Text(tags.Literal()) + "::text[], " +
        params.Text(values.Literal()) + "::bytea[], " + params.Text(seen.Literal()) +
        "::bigint[]) ON CONFLICT (host_id, tag) DO UPDATE SET value = EXCLUDED.value, "
        "seen_ms = EXCLUDED.seen_ms WHERE EXCLUDED.seen_ms >= t.seen_ms";
    return connection.Run(sql, params, nullptr, failure);
}

// The rest of the batch's figures, its blobs and its events; the commit too when
// commit is set.
bool AddFigures(PgConnection& connection, const BatchSummary& batch,
                const std::vector<model::Event>& events, const std::vector<int64_t>& eventIds,
                const std::vector<int64_t>& hostIds, const std::vector<int64_t>& issueIds,
                bool commit, std::string& failure)
{
    // One array for each of the 41 parameters. One that stays empty unnests to no rows, so a batch
    // without blobs or versions needs no statement of its own.
    std::vector<PgArray> columns(41);
    const auto add = [&](size_t column) -> PgArray& { return columns[column - 1]; };
    // The summary speaks in indexes of its own hosts and issues; here they become the ids the
    // upsert returned. UpsertHostsAndIssues therefore has to run first, in the same transaction,
    // which also holds the locks on those rows.
    for (const BatchSummary::IssueHost& row : batch.IssueHosts()) {
        add(1).Int(issueIds[row.issue]);
        add(2).Int(hostIds[row.host]);
        add(3).Int(row.count);
        add(4).Int(row.lastMs);
    }
    for (const BatchSummary::IssueVersion& row : batch.IssueVersions()) {
        add(5).Int(issueIds[row.issue]);
        add(6).Bytes(row.version);
        add(7).Int(row.count);
    }
    for (const BatchSummary::IssueHour& row : batch.IssueHours()) {
        add(8).Int(issueIds[row.issue]);
        add(9).Int(row.hourMs);
        add(10).Int(row.count);
    }
    for (const BatchSummary::HostVersion& row : batch.HostVersions()) {
        add(11).Int(hostIds[row.host]);
        add(12).Bytes(row.version);
    }
    for (const BatchSummary::HostKind& row : batch.HostKinds()) {
        add(13).Int(hostIds[row.host]);
        add(14).Text(model::EventKindName(row.kind));
        add(15).Int(row.count);
    }
    // Blobs have no row of their own to lock first: in the order of their names.
    for (const size_t b : batch.BlobsBySha256()) {
        const model::Event& first = *batch.Blobs()[b].first;
        add(16).Text(first.blobSha256);
        add(17).Int(first.blobSize);
        add(18).Int(first.receivedMs);
    }
    AddEventColumns(batch, events, eventIds, hostIds, issueIds, columns);
    PgParams figures;
    for (const PgArray& column : columns) {
        figures.Text(column.Literal());
    }
    // With nothing left to do the COMMIT travels with the statement and saves a round trip. With
    // alerts to plan the transaction must stay open.
    return commit ? connection.RunAndCommit(kAddFigures, figures, nullptr, failure)
                  : connection.Run(kAddFigures, figures, nullptr, failure);
}

// A job per core dump, in the transaction that stores it: a server that
// dies right after the commit leaves it to the others.
bool AddAnalysisJobs(PgConnection& connection, const std::vector<model::Event>& events,
                     const std::vector<int64_t>& eventIds, std::string& failure)
{
    // Runs before the events themselves are inserted. That works because their ids were drawn by
    // the upsert and analysis_jobs has no foreign key to events. A batch without core dumps sends
    // nothing.
    PgArray ids;
    PgArray clients;
    PgArray created;
    bool any = false;
    for (size_t i = 0; i < events.size() && i < eventIds.size(); ++i) {
        if (events[i].kind == model::EventKind::kCoreDump) {
            ids.Int(eventIds[i]);
            clients.Text(events[i].peer);
            created.Int(events[i].receivedMs);
            any = true;
        }
    }
    if (!any) {
        return true;
    }
    PgParams params;
    params.Text(ids.Literal());
    params.Text(clients.Literal());
    params.Text(created.Literal());
    return connection.Run(
        "INSERT INTO analysis_jobs (event_id, client, created_ms, holder, lease_until_ms,"
        " attempts) SELECT id, client, created, '', 0, 0 FROM unnest($1::bigint[], $2::text[],"
        " $3::bigint[]) AS j (id, client, created) ON CONFLICT (event_id) DO NOTHING",
        params, nullptr, failure);
}

}  // namespace

// Stores the batch whole or not at all, and sets id and issueId on each event when it did. The
// days' tables and the merges are seen to first, outside the batch's transaction: the tables need
// a bound of their own, and the merges change the fingerprints everything after is grouped by. On
// failure the ids are 0 again and the status tells whether sending the batch once more can help.
StoreStatus PostgresStore::Append(std::vector<model::Event>& events, std::string& error)
{
    if (events.empty()) {
        return StoreStatus::kStored;
    }
    std::vector<int64_t> times;
    for (const model::Event& event : events) {
        times.push_back(event.receivedMs);
    }
    const StoreStatus made = MakeDays(times, false, error);
    if (!made.stored()) {
        error = "PostgreSQL store: " + error;
        return made;
    }
    // Has to come before the summary, which groups by fingerprint: redirected later, an event
    // would be counted in the issue that was merged away. A failed read says nothing against the
    // batch, hence kUnavailable.
    if (!RedirectMerged(events, error)) {
        error = "PostgreSQL store: " + error;
        return StoreStatus::kUnavailable;
    }
    // Built once and used by every try. It speaks of events by index, so the vector must keep its
    // size and order until the end of this method.
    const BatchSummary batch(events);
    std::vector<int64_t> eventIds;
    std::vector<int64_t> hostIds;
    std::vector<int64_t> issueIds;
    std::vector<TriageState> states;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Emptied at each try, so that the question about a lost commit cannot ask for the ids of
        // an earlier try that was rolled back.
        eventIds.clear();
        if (!UpsertHostsAndIssues(connection, batch, events.size(), hostIds, issueIds, eventIds,
                                  states, failure) ||
            !ApplyArrivals(connection, batch, issueIds, states, failure) ||
            !AddAnalysisJobs(connection, events, eventIds, failure) ||
            !AddHostTags(connection, batch, hostIds, failure)) {
            return false;
        }
        // Without a planner the last statement carries the COMMIT. With one the figures go first
        // and the transaction stays open, so that the planner works beside the batch's uncommitted
        // rows.
        AlertPlanner* planner = m_planner;
        if (planner == nullptr) {
            return AddFigures(connection, batch, events, eventIds, hostIds, issueIds, true,
                              failure);
        }
        if (!AddFigures(connection, batch, events, eventIds, hostIds, issueIds, false, failure)) {
            return false;
        }
        // The alerts the batch fires, kept if and only if the batch is.
        // The ids as they will be (a failure takes them back).
        for (size_t i = 0; i < events.size(); ++i) {
            events[i].id = eventIds[i];
            events[i].issueId = issueIds[batch.IssueOf(i)];
        }
        // Puts the planner on the batch's own connection, so its writes share the transaction's
        // fate. The SELECT 1 only carries the COMMIT, which the body owes because commitInBody is
        // set.
        PgAlertTransaction alerts(connection);
        return planner->Plan(events, alerts, failure) &&
               connection.RunAndCommit("SELECT 1", PgParams(), nullptr, failure);
    };
    TransactionFlags flags;
    flags.beginInBody = true;
    flags.commitInBody = true;
    // The batch is stored whole or not at all: its first event tells.
    flags.applied = [&eventIds, &events](PgConnection& connection, bool& applied,
                                         std::string& failure) {
        // No ids means the body failed before the upsert answered, so there is nothing to look
        // for.
        if (eventIds.empty()) {
            return false;
        }
        PgParams params;
        PgResult rows;
        // The time goes with the id because the table is partitioned by it: PostgreSQL can then
        // look in a single day's table.
        if (!connection.Run("SELECT 1 FROM events WHERE id = " + params.Int(eventIds.front()) +
                                " AND received_ms = " + params.Int(events.front().receivedMs),
                            params, &rows, failure)) {
            return false;
        }
        applied = PgRows(rows) > 0;
        return true;
    };
    // 23514, a check violation, is also what PostgreSQL raises for a row that fits no partition.
    // The plain status would not tell that from any other refusal.
    std::string state;
    flags.failedState = &state;
    StoreStatus status = RunTransaction(body, error, flags);
    // A day's table another server dropped (an old journal's import racing
    // retention): made again, and the batch once more.
    if (!status.stored() && state == "23514") {
        // Passing true skips the cache, which still lists the day as made. Without that MakeDays
        // would find nothing missing and the second run would fail as the first did.
        status = MakeDays(times, true, error);
        if (status.stored()) {
            status = RunTransaction(body, error, flags);
        }
    }
    if (!status.stored()) {
        error = "PostgreSQL store: " + error;
        // With a planner the body has already written ids that the rollback took back. A caller
        // that queues the events again must not see them.
        for (model::Event& event : events) {
            event.id = 0;
            event.issueId = 0;
        }
        return status;
    }
    // Needed for the path without a planner, where the body left the events untouched; after the
    // planner it writes the same values again.
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].id = eventIds[i];
        events[i].issueId = issueIds[batch.IssueOf(i)];
    }
    return status;
}

bool PostgresStore::ListIssues(const IssueFilter& filter, IssuePage& page, std::string& error)
{
    // The caller's word only picks an entry; the SQL text comes from this table, as a column name
    // cannot be a bound value. Relevance has no column here: its key is set below, once the words'
    // matches are joined.
    static const std::map<std::string, std::string> kSortKeys = {
        {"last_seen", "i.last_seen_ms"},
        {"first_seen", "i.first_seen_ms"},
        {"count", "i.event_count"},
        {"hosts", "i.host_count"},
        {"relevance", ""},
    };
    const auto sort = kSortKeys.find(filter.sort);
    if (sort == kSortKeys.end()) {
        error = "unknown sort \"" + filter.sort + "\"";
        return false;
    }
    // The score comes from the found part of the statement, which exists only when there are
    // words.
    if (filter.sort == "relevance" && filter.words.empty()) {
        error = "sort relevance needs words to rank by";
        return false;
    }
    PgParams params;
    // The host's issues as an array, computed once from its issue_hosts
    // rows: as a subquery the planner would walk the issues and test each
    // one's hosts (seconds over a million events).
    const std::string hostIssues =
        filter.host.empty() ? ""
                            : "ARRAY(SELECT issue_id FROM issue_hosts WHERE host_id = ANY(ARRAY" +
                                  HostIdsOf(params, filter.host) + "))";
    std::vector<std::string> versions;
    // Runs as a query of its own before the main one. SQL compares versions only as bytes, so the
    // bounds are applied here and the statement gets the list of those that passed.
    if (!filter.versionBounds.empty()) {
        if (!ListClientVersions(versions, error)) {
            return false;
        }
        versions = VersionsWithin(versions, filter.versionBounds);
    }
    std::string where = IssueConditions(params, filter, hostIssues);
    if (!FindingConditions(params, filter, versions, where, error)) {
        return false;
    }
    // With either end set, the figure shown is the count within the range; otherwise it is the
    // issue's running count.
    const bool ranged = filter.sinceMs != 0 || filter.untilMs != 0;
    std::string key = sort->second;
    // With words, the full-text index's matches and their ranks, found once
    // and joined.
    std::string found;
    // issues is what the total is counted over, and from is what the page is picked from. They
    // part only when sorting by a ranged count, whose join the total has no use for.
    std::string issues = "issues i";
    if (!filter.words.empty()) {
        found =
            "found AS MATERIALIZED (SELECT issue_id AS id, ts_rank(doc, s.q) AS score FROM "
            "(SELECT " +
            SearchQuery(params, filter.words) + " AS q) s, issue_search WHERE doc @@ s.q), ";
        issues = "found f JOIN issues i ON i.id = f.id";
    }
    std::string from = issues;
    if (filter.sort == "relevance") {
        key = "f.score";
    }
    std::string rangeCount = "i.event_count";
    if (ranged) {
        // The hourly rows allow whole hours only. Since 10:40 starts at 10:00, and until 12:20
        // still includes the row of 12:00, as that is less than the end: the hours 10, 11 and 12
        // are counted in full.
        const std::string hours = "hour_ms >= " + params.Int(FloorTo(filter.sinceMs, kHourMs)) +
                                  " AND hour_ms < " +
                                  params.Int(filter.untilMs != 0 ? filter.untilMs : kNoBound);
        if (filter.sort == "count") {
            // Sorting by it needs every candidate's count: one grouped pass
            // over the range's hourly rows (of the host's issues, with a
            // host), not an index probe per issue.
            std::string sums =
                "SELECT issue_id, sum(event_count) AS n FROM issue_hours WHERE " + hours;
            if (!hostIssues.empty()) {
                sums += " AND issue_id = ANY(" + hostIssues + ")";
            }
            // The join keeps issues without an hourly row in the range, and coalesce makes their
            // count 0 instead of null. The sum is then the sort key, so the page can show it again
            // without a second probe.
            from += " LEFT JOIN (" + sums + " GROUP BY issue_id) r ON r.issue_id = i.id";
            key = "coalesce(r.n, 0)";
            rangeCount = "page.k";
        } else {
            // Probed for the page's rows only.
            rangeCount =
                "(SELECT coalesce(sum(event_count), 0) FROM issue_hours WHERE issue_id = i.id"
                " AND " +
                hours + ")";
        }
    }
    // Ties are broken by the newest id in both directions. Without a full order the same issue
    // could turn up on two pages.
    const std::string direction = filter.descending ? " DESC" : " ASC";
    // The page's ids first, from the indexes (and the range's sums when
    // sorting by them), then the figures of those rows alone; the total is
    // counted apart. One statement, so that both see the same snapshot, and
    // one row with the total even for a page past the end.
    const std::string sql =
        "WITH " + found + "total AS (SELECT count(*) AS n FROM " + issues + " WHERE " + where +
        "), page AS (SELECT i.id, " + key + " AS k FROM " + from + " WHERE " + where +
        " ORDER BY k" + direction + ", i.id DESC LIMIT " + params.Int(Bounded(filter.limit)) +
        " OFFSET " + params.Int(std::max(0, filter.offset)) + ") SELECT " + kIssueColumns + ", " +
        rangeCount +
        ", total.n FROM total LEFT JOIN page ON true LEFT JOIN issues i ON i.id = page.id"
        " ORDER BY page.k" +
        direction + ", page.id DESC";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        error = "cannot list issues: " + error;
        return false;
    }
    page.issues.clear();
    page.total = 0;
    // Each row repeats the total, in column 18, after the 17 issue columns and the range count in
    // column 17. The LEFT JOIN from total gives one row even for an empty page; its issue columns
    // are null and only the total is taken from it.
    for (int i = 0; i < PgRows(rows); ++i) {
        page.total = PgInt(rows, i, kIssueColumnCount + 1);
        if (PgIsNull(rows, i, 0)) {
            continue;  // the total's row of an empty page
        }
        IssueRow row = IssueAt(rows, i);
        row.rangeCount = PgInt(rows, i, kIssueColumnCount);
        page.issues.push_back(std::move(row));
    }
    return true;
}

// The issue's rangeCount is its whole count here, as no range is given. A missing issue is an
// error with its own text, not an empty result.
bool PostgresStore::GetIssue(int64_t id, IssueRow& issue, std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query(std::string("SELECT ") + kIssueColumns +
                   " FROM issues i WHERE i.id = " + params.Int(id),
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    issue = IssueAt(rows, 0);
    return true;
}

bool PostgresStore::DailyTrend(const std::vector<int64_t>& ids, int days, int64_t nowMs,
                               std::map<int64_t, std::vector<int64_t>>& trend, std::string& error)
{
    trend.clear();
    if (days <= 0) {
        return true;
    }
    // The last slot is the day of nowMs: with 7 days the first is six days before it, and index 6
    // is today, in UTC. Zero or fewer days leave the map empty.
    const int64_t firstDay = FloorTo(nowMs, kDayMs) - static_cast<int64_t>(days - 1) * kDayMs;
    // Every asked id gets a full row of zeros first, so an issue without events in the span is
    // still in the result. The additions below rely on these rows being there and long enough.
    for (const int64_t id : ids) {
        trend[id].assign(static_cast<size_t>(days), 0);
    }
    if (ids.empty()) {
        return true;
    }
    PgParams params;
    const std::string sql =
        "SELECT issue_id, hour_ms, event_count FROM issue_hours WHERE issue_id = ANY(" +
        params.Text(IdArray(ids)) + "::bigint[]) AND hour_ms >= " + params.Int(firstDay) +
        " AND hour_ms < " + params.Int(firstDay + days * kDayMs);
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        // The query's bounds keep this between 0 and days - 1. An hour 30 hours after firstDay
        // gives 30 / 24 = 1, the second day.
        const int64_t day = (PgInt(rows, i, 1) - firstDay) / kDayMs;
        trend[PgInt(rows, i, 0)][static_cast<size_t>(day)] += PgInt(rows, i, 2);
    }
    return true;
}

bool PostgresStore::Counts(int64_t issueId, const std::string& bucket, int64_t sinceMs,
                           int64_t untilMs, std::vector<Bucket>& buckets, std::string& error)
{
    buckets.clear();
    // The words allowed are checked here, so only a known width reaches the SQL and the modulo
    // there is never by zero.
    int64_t unit = 0;
    if (bucket == "hour") {
        unit = kHourMs;
    } else if (bucket == "day") {
        unit = kDayMs;
    } else {
        error = "unknown bucket \"" + bucket + "\" (hour or day)";
        return false;
    }
    PgParams params;
    const std::string width = params.Int(unit);
    // Rounds each hour down to its bucket. For days, hour 29 gives 29 - 5 = 24, the start of the
    // second day; for hours the remainder is 0 and nothing changes. The start of the range is
    // rounded to its hour, as a row stands for the whole hour.
    std::string sql = "SELECT hour_ms - (hour_ms % " + width +
                      ") AS start, sum(event_count) FROM issue_hours WHERE hour_ms >= " +
                      params.Int(FloorTo(sinceMs, kHourMs)) + " AND hour_ms < " +
                      params.Int(untilMs != 0 ? untilMs : kNoBound);
    // An id of 0 is no issue and means the counts of all issues together.
    if (issueId != 0) {
        sql += " AND issue_id = " + params.Int(issueId);
    }
    sql += " GROUP BY start ORDER BY start";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        // Buckets without events are not in the answer; whoever draws a chart from this has to
        // fill the gaps.
        buckets.push_back({PgInt(rows, i, 0), PgInt(rows, i, 1)});
    }
    return true;
}

bool PostgresStore::IssueTagCounts(int64_t issueId, std::vector<TagCount>& counts,
                                   std::string& error)
{
    counts.clear();
    PgParams params;
    const std::string id = params.Int(issueId);
    PgResult rows;
    // A tag's figure is how many of the issue's events came from hosts that carry it now: two
    // hosts with 3 and 4 events and the same value give 7. Versions are counted per event instead
    // and join under the tag name version. The cast is needed because sum over bigint gives
    // numeric.
    if (!Query("SELECT tag, value, n FROM (SELECT t.tag AS tag, t.value AS value, "
               "sum(ih.event_count)::bigint AS n FROM issue_hosts ih JOIN host_tags t "
               "ON t.host_id = ih.host_id WHERE ih.issue_id = " +
                   id +
                   " GROUP BY t.tag, t.value UNION ALL SELECT 'version', version, event_count "
                   "FROM issue_versions WHERE issue_id = " +
                   id + ") c ORDER BY tag, n DESC, value",
               params, rows, error)) {
        error = "cannot count the issue's tags: " + error;
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        counts.push_back({PgText(rows, i, 0), PgBytes(rows, i, 1), PgInt(rows, i, 2)});
    }
    return true;
}

bool PostgresStore::ListClientVersions(std::vector<std::string>& versions, std::string& error)
{
    versions.clear();
    PgResult rows;
    // Read from the issues' figures, so a version counts only while an issue has events of it. The
    // order is by bytes, which puts 10 before 9; VersionsWithin is what compares versions as
    // versions.
    if (!Query("SELECT DISTINCT version FROM issue_versions ORDER BY version", PgParams(), rows,
               error)) {
        error = "cannot list client versions: " + error;
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        versions.push_back(PgBytes(rows, i, 0));
    }
    return true;
}

bool PostgresStore::IssueHosts(int64_t issueId, std::vector<std::pair<std::string, int64_t>>& hosts,
                               std::vector<std::string>& versions, std::string& error)
{
    hosts.clear();
    versions.clear();
    PgParams params;
    const std::string id = params.Int(issueId);
    PgResult hostRows;
    PgResult versionRows;
    // One set of parameters serves both queries, as each names the id exactly once. They are
    // separate transactions and may see the store at slightly different moments. The lists come
    // whole; PageIssueHosts gives the hosts by page.
    if (!Query("SELECT h.host_key, ih.event_count FROM issue_hosts ih JOIN hosts h ON h.id ="
               " ih.host_id WHERE ih.issue_id = " +
                   id + " ORDER BY ih.event_count DESC, h.host_key",
               params, hostRows, error) ||
        !Query("SELECT version FROM issue_versions WHERE issue_id = " + id + " ORDER BY version",
               params, versionRows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(hostRows); ++i) {
        hosts.emplace_back(PgBytes(hostRows, i, 0), PgInt(hostRows, i, 1));
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        versions.push_back(PgBytes(versionRows, i, 0));
    }
    return true;
}

namespace {

// The filter's conditions on events but its cursor, their values added to
// params.
std::string EventConditions(const EventFilter& filter, PgParams& params)
{
    // Each condition begins with AND and is meant to follow WHERE true. The cursor is left to
    // ListEvents, so that CountEvents gives the same total whichever page is being looked at.
    std::string sql;
    if (filter.issueId != 0) {
        sql += " AND issue_id = " + params.Int(filter.issueId);
    }
    if (!filter.host.empty()) {
        sql += " AND host_id IN " + HostIdsOf(params, filter.host);
    }
    if (!filter.kind.empty()) {
        sql += " AND kind = " + params.Text(filter.kind);
    }
    if (filter.sinceMs != 0) {
        sql += " AND received_ms >= " + params.Int(filter.sinceMs);
    }
    if (filter.untilMs != 0) {
        sql += " AND received_ms < " + params.Int(filter.untilMs);
    }
    return sql;
}

}  // namespace

bool PostgresStore::ListEvents(const EventFilter& filter, std::vector<model::Event>& events,
                               std::string& error)
{
    PgParams params;
    std::string sql = std::string("SELECT ") + kEventColumns + " FROM events WHERE true" +
                      EventConditions(filter, params);
    // The cursor is the last event of the page before and is itself excluded. By time, ids 8 and 9
    // received in the same millisecond are told apart by the id: after (5, 9) comes (5, 8). If
    // that event has gone meanwhile, the subselect is null and nothing matches.
    if (filter.beforeId != 0) {
        const std::string before = params.Int(filter.beforeId);
        sql += filter.byReceived ? " AND (received_ms, id) < (SELECT received_ms, id FROM events "
                                   "WHERE id = " +
                                       before + ")"
                                 : " AND id < " + before;
    }
    // Must be the order the cursor compares in, or pages would skip or repeat events.
    sql += filter.byReceived ? " ORDER BY received_ms DESC, id DESC" : " ORDER BY id DESC";
    sql += " LIMIT " + params.Int(Bounded(filter.limit));
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        error = "cannot list events: " + error;
        return false;
    }
    // Cleared only after the query succeeded, so a failure leaves the caller's list as it was.
    events.clear();
    for (int i = 0; i < PgRows(rows); ++i) {
        events.push_back(EventAt(rows, i));
    }
    return true;
}

bool PostgresStore::CountEvents(const EventFilter& filter, int64_t& total, std::string& error)
{
    PgParams params;
    const std::string sql =
        "SELECT COUNT(*) FROM events WHERE true" + EventConditions(filter, params);
    PgResult rows;
    if (!Query(sql, params, rows, error) || PgRows(rows) == 0) {
        error = "cannot count events: " + error;
        return false;
    }
    total = PgInt(rows, 0, 0);
    return true;
}

bool PostgresStore::GetEvent(int64_t id, model::Event& event, std::string& error)
{
    PgParams params;
    PgResult rows;
    // Looks by id alone, as the caller does not know the day. Every day's table can still be
    // searched by its primary key, which starts with the id.
    if (!Query(std::string("SELECT ") + kEventColumns + " FROM events WHERE id = " + params.Int(id),
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no event " + std::to_string(id);
        return false;
    }
    event = EventAt(rows, 0);
    return true;
}

namespace {

// The id comes first for the callers, who match versions and kinds by it; HostAt itself starts at
// column 1.
const char kHostColumns[] = "id, host_key, uuid, last_ip, first_seen_ms, last_seen_ms";

// Fills what the hosts table holds. versions and countsByKind stay empty for the caller to add
// from their own tables.
HostRow HostAt(const PgResult& result, int row)
{
    HostRow host;
    host.key = PgBytes(result, row, 1);
    host.uuid = PgBytes(result, row, 2);
    host.lastIp = PgBytes(result, row, 3);
    host.firstSeenMs = PgInt(result, row, 4);
    host.lastSeenMs = PgInt(result, row, 5);
    return host;
}

}  // namespace

bool PostgresStore::ListHosts(std::vector<HostRow>& hosts, std::string& error)
{
    hosts.clear();
    PgResult hostRows;
    PgResult versionRows;
    PgResult kindRows;
    // Three flat reads put together in memory. One join would repeat each host for every pair of
    // version and kind.
    if (!Query(std::string("SELECT ") + kHostColumns +
                   " FROM hosts ORDER BY last_seen_ms DESC, host_key",
               PgParams(), hostRows, error) ||
        !Query("SELECT host_id, version FROM host_versions ORDER BY host_id, version", PgParams(),
               versionRows, error) ||
        !Query("SELECT host_id, kind, event_count FROM host_kinds", PgParams(), kindRows, error)) {
        return false;
    }
    // Database id to place in hosts. Places are kept rather than pointers, since the vector may
    // move its elements while it grows.
    std::map<int64_t, size_t> index;
    for (int i = 0; i < PgRows(hostRows); ++i) {
        index[PgInt(hostRows, i, 0)] = hosts.size();
        hosts.push_back(HostAt(hostRows, i));
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        const auto found = index.find(PgInt(versionRows, i, 0));
        // The queries are separate transactions, so a host first seen between them has versions or
        // kinds but no entry here. Its rows are passed over until the next listing.
        if (found != index.end()) {
            hosts[found->second].versions.push_back(PgBytes(versionRows, i, 1));
        }
    }
    for (int i = 0; i < PgRows(kindRows); ++i) {
        const auto found = index.find(PgInt(kindRows, i, 0));
        if (found != index.end()) {
            hosts[found->second].countsByKind[PgText(kindRows, i, 1)] = PgInt(kindRows, i, 2);
        }
    }
    return true;
}

namespace {

// Keeps the page between 1 and 1000 rows: a limit of 0 gives 1, and 5000 gives 1000.
int PageLimit(const PageRange& range)
{
    return std::max(1, std::min(range.limit, 1000));
}

// A negative offset is taken as 0, since PostgreSQL would refuse the statement.
int PageOffset(const PageRange& range)
{
    return std::max(0, range.offset);
}

}  // namespace

bool PostgresStore::PageHosts(const PageRange& range, HostPage& page, std::string& error)
{
    return PageHostsBy(HostListFilter(), range, page, error);
}

bool PostgresStore::PageHostsBy(const HostListFilter& filter, const PageRange& range,
                                HostPage& page, std::string& error)
{
    page = HostPage();
    // The columns are bytes of UTF-8; their ASCII letters lowered, as the
    // needle's are, and found by position: a '%' or '_' in it is itself.
    const auto kept = [](const std::string& needle) {
        // An empty needle keeps every host, so the unfiltered list uses the same statement. The
        // needle's parameter is handed in as text and named four times.
        std::string where = " WHERE " + needle + " = ''";
        for (const char* column : {"host_key", "uuid", "last_ip"}) {
            where += std::string(" OR strpos(translate(convert_from(") + column +
                     ", 'UTF8'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), " +
                     needle + ") > 0";
        }
        return where;
    };
    PgParams params;
    // Put into the SQL as it stands, so HostOrderSql must return text of its own making. It
    // appears twice in the hosts' query: inside it decides which ids fall on the page, outside it
    // puts them in order, because IN keeps none.
    const std::string order = HostOrderSql(filter);
    const std::string where = kept(params.Text(HostNeedle(filter)));
    // The same subselect is repeated in the three queries below, with the same parameters, so
    // hosts, versions and kinds are all narrowed to one page.
    const std::string pageIds = "SELECT id FROM hosts" + where + " ORDER BY " + order + " LIMIT " +
                                params.Int(PageLimit(range)) + " OFFSET " +
                                params.Int(PageOffset(range));
    // The count needs a set of its own: it names no limit or offset, and PostgreSQL refuses bound
    // values that a statement does not use.
    PgParams countParams;
    const std::string countWhere = kept(countParams.Text(HostNeedle(filter)));
    PgResult countRows;
    PgResult hostRows;
    PgResult versionRows;
    PgResult kindRows;
    if (!Query("SELECT COUNT(*) FROM hosts" + countWhere, countParams, countRows, error) ||
        !Query(std::string("SELECT ") + kHostColumns + " FROM hosts WHERE id IN (" + pageIds +
                   ") ORDER BY " + order,
               params, hostRows, error) ||
        !Query("SELECT host_id, version FROM host_versions WHERE host_id IN (" + pageIds +
                   ") ORDER BY host_id, version",
               params, versionRows, error) ||
        !Query(
            "SELECT host_id, kind, event_count FROM host_kinds WHERE host_id IN (" + pageIds + ")",
            params, kindRows, error)) {
        return false;
    }
    page.total = PgRows(countRows) > 0 ? PgInt(countRows, 0, 0) : 0;
    // As in ListHosts: rows of a host that moved onto the page between the queries find no entry
    // and are passed over.
    std::map<int64_t, size_t> index;
    for (int i = 0; i < PgRows(hostRows); ++i) {
        index[PgInt(hostRows, i, 0)] = page.hosts.size();
        page.hosts.push_back(HostAt(hostRows, i));
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        const auto found = index.find(PgInt(versionRows, i, 0));
        if (found != index.end()) {
            page.hosts[found->second].versions.push_back(PgBytes(versionRows, i, 1));
        }
    }
    for (int i = 0; i < PgRows(kindRows); ++i) {
        const auto found = index.find(PgInt(kindRows, i, 0));
        if (found != index.end()) {
            page.hosts[found->second].countsByKind[PgText(kindRows, i, 1)] = PgInt(kindRows, i, 2);
        }
    }
    return true;
}

bool PostgresStore::PageIssueHosts(int64_t issueId, const PageRange& range, IssueHostPage& page,
                                   std::string& error)
{
    page = IssueHostPage();
    // Two sets of parameters, because the count and the versions name only the id while the hosts'
    // query also names a limit and an offset. Only the hosts are paged; the versions come whole
    // with each page.
    PgParams params;
    const std::string id = params.Int(issueId);
    const std::string limit = params.Int(PageLimit(range));
    const std::string offset = params.Int(PageOffset(range));
    PgParams idParams;
    const std::string onlyId = idParams.Int(issueId);
    PgResult countRows;
    PgResult hostRows;
    PgResult versionRows;
    if (!Query("SELECT COUNT(*) FROM issue_hosts WHERE issue_id = " + onlyId, idParams, countRows,
               error) ||
        !Query("SELECT h.host_key, ih.event_count FROM issue_hosts ih JOIN hosts h ON h.id ="
               " ih.host_id WHERE ih.issue_id = " +
                   id + " ORDER BY ih.event_count DESC, h.host_key LIMIT " + limit + " OFFSET " +
                   offset,
               params, hostRows, error) ||
        !Query(
            "SELECT version FROM issue_versions WHERE issue_id = " + onlyId + " ORDER BY version",
            idParams, versionRows, error)) {
        return false;
    }
    page.total = PgRows(countRows) > 0 ? PgInt(countRows, 0, 0) : 0;
    for (int i = 0; i < PgRows(hostRows); ++i) {
        page.hosts.emplace_back(PgBytes(hostRows, i, 0), PgInt(hostRows, i, 1));
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        page.versions.push_back(PgBytes(versionRows, i, 0));
    }
    return true;
}

bool PostgresStore::GetHost(const std::string& key, HostRow& host, std::string& error)
{
    PgParams params;
    // One text may name several hosts, for instance an address that two machines had in turn. The
    // ordering settles it: the host whose key it is comes first, as true sorts after false and the
    // order is descending, then the one seen last.
    const std::string ids = HostIdsOf(params, key);
    PgResult rows;
    if (!Query(std::string("SELECT ") + kHostColumns + " FROM hosts WHERE id IN " + ids +
                   " ORDER BY sha256(host_key) = sha256(" + params.Bytes(key) +
                   ") DESC, last_seen_ms DESC LIMIT 1",
               params, rows, error)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        error = "no host \"" + key + "\"";
        return false;
    }
    host = HostAt(rows, 0);
    // From here on the database id is used, so versions and kinds belong to the very host chosen
    // above.
    PgParams idParams;
    const std::string id = idParams.Int(PgInt(rows, 0, 0));
    PgResult versionRows;
    PgResult kindRows;
    if (!Query("SELECT version FROM host_versions WHERE host_id = " + id + " ORDER BY version",
               idParams, versionRows, error) ||
        !Query("SELECT kind, event_count FROM host_kinds WHERE host_id = " + id, idParams, kindRows,
               error)) {
        return false;
    }
    for (int i = 0; i < PgRows(versionRows); ++i) {
        host.versions.push_back(PgBytes(versionRows, i, 0));
    }
    for (int i = 0; i < PgRows(kindRows); ++i) {
        host.countsByKind[PgText(kindRows, i, 0)] = PgInt(kindRows, i, 1);
    }
    return true;
}

bool PostgresStore::SetIssueResolved(int64_t id, bool resolved, int64_t nowMs, std::string& error)
{
    PgParams params;
    // Both ways end whatever version condition or snooze was set, as it belonged to the state
    // being left. Resolving also clears the regression flag; opening leaves it as it is. Only the
    // branch taken binds its values, so the parameters match the statement.
    const std::string sql =
        resolved ? "UPDATE issues SET status = 'resolved', resolved_ms = " + params.Int(nowMs) +
                       ", regression = false, resolved_version = '', until_ms = 0, until_count = 0"
                       " WHERE id = " +
                       params.Int(id) + " RETURNING id"
                 : "UPDATE issues SET status = 'open', resolved_ms = 0, resolved_version = '',"
                   " until_ms = 0, until_count = 0 WHERE id = " +
                       params.Int(id) + " RETURNING id";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    // An UPDATE that meets no row is no error to the database. The returned id is what shows that
    // the issue exists.
    if (PgRows(rows) == 0) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    return true;
}

namespace {

// Moves a stored event from its issue (event.issueId) to the issue of
// event.fingerprint, created when new with the event's kind, app and
// title; both issues' figures are then built anew.
bool MoveToIssue(PgConnection& connection, const model::Event& event, std::string& failure)
{
    // Both issues locked in fingerprint order, as every writer takes them.
    PgParams lock;
    // The target may not exist yet, and then only the present issue is locked here; the insert
    // below makes and holds the other row.
    if (!connection.Run("SELECT id FROM issues WHERE id = " + lock.Int(event.issueId) +
                            " OR sha256(fingerprint) = sha256(" + lock.Bytes(event.fingerprint) +
                            ") ORDER BY fingerprint FOR UPDATE",
                        lock, nullptr, failure)) {
        return false;
    }
    PgParams insert;
    PgResult created;
    // The figures start at 0 because RebuildIssues works them out at the end. On a conflict an
    // issue that still has events keeps its title. DO UPDATE is used even where nothing changes,
    // since DO NOTHING would return no id for an existing row.
    if (!connection.Run(
            "INSERT INTO issues AS i (fingerprint, kind, app, title, first_seen_ms,"
            " last_seen_ms, event_count, host_count, status, regression, resolved_ms) VALUES "
            "(" +
                insert.Bytes(event.fingerprint) + ", " +
                insert.Text(model::EventKindName(event.kind)) + ", " + insert.Bytes(event.app) +
                ", " + insert.Bytes(event.title) +
                ", 0, 0, 0, 0, 'open', false, 0) ON CONFLICT ((sha256(fingerprint))) DO"
                " UPDATE SET title = CASE WHEN i.event_count = 0 THEN EXCLUDED.title ELSE"
                " i.title END RETURNING id",
            insert, &created, failure)) {
        return false;
    }
    const int64_t newIssue = PgInt(created, 0, 0);
    PgParams move;
    // The event takes the new fingerprint along with the issue. Regroup builds issues from the
    // events' fingerprints, so the two must agree.
    if (!connection.Run("UPDATE events SET issue_id = " + move.Int(newIssue) + ", fingerprint = " +
                            move.Bytes(event.fingerprint) + ", title = " + move.Bytes(event.title) +
                            " WHERE id = " + move.Int(event.id),
                        move, nullptr, failure)) {
        return false;
    }
    // Both sides are counted anew from their events. If this was the old issue's last event, the
    // rebuild also deletes that issue.
    return RebuildIssues(connection, {event.issueId, newIssue}, false, failure);
}

}  // namespace

// Works in the transaction of its caller, so that an analysis can be kept together with other
// changes. An empty fingerprint or title means to keep the present one.
bool PostgresStore::WriteAnalysis(PgConnection& connection, int64_t eventId,
                                  const std::string& analysis, const std::string& status,
                                  const std::string& fingerprint, const std::string& title,
                                  std::string& failure)
{
    PgParams params;
    PgResult rows;
    // FOR UPDATE holds the event until the commit. Its issue and fingerprint, read here, then
    // cannot change before the decision to move it is carried out.
    if (!connection.Run("SELECT issue_id, fingerprint, kind, app, title FROM events"
                        " WHERE id = " +
                            params.Int(eventId) + " FOR UPDATE",
                        params, &rows, failure)) {
        return false;
    }
    if (PgRows(rows) == 0) {
        failure = "no event " + std::to_string(eventId);
        return false;
    }
    const int64_t oldIssue = PgInt(rows, 0, 0);
    const std::string oldFingerprint = PgBytes(rows, 0, 1);
    const std::string oldTitle = PgBytes(rows, 0, 4);
    PgParams update;
    if (!connection.Run("UPDATE events SET analysis = " + update.Bytes(analysis) +
                            ", analysis_status = " + update.Text(status) +
                            " WHERE id = " + update.Int(eventId),
                        update, nullptr, failure)) {
        return false;
    }
    // The event stays in its issue, and at most its own title changes. The issue keeps the title
    // it has.
    if (fingerprint.empty() || fingerprint == oldFingerprint) {
        if (title.empty() || title == oldTitle) {
            return true;
        }
        PgParams retitle;
        return connection.Run("UPDATE events SET title = " + retitle.Bytes(title) +
                                  " WHERE id = " + retitle.Int(eventId),
                              retitle, nullptr, failure);
    }
    // Carries just the fields MoveToIssue reads. issueId is the issue being left, while the
    // fingerprint is the one to go to.
    model::Event moving;
    moving.id = eventId;
    moving.issueId = oldIssue;
    model::ParseEventKind(PgText(rows, 0, 2), moving.kind);
    moving.app = PgBytes(rows, 0, 3);
    moving.fingerprint = fingerprint;
    moving.title = title.empty() ? oldTitle : title;
    return MoveToIssue(connection, moving, failure);
}

namespace {

// Called within the transaction of the change it describes, so an entry is there exactly when the
// change is. The time and the actor come from the change, not from the clock here.
bool AddHistoryRow(PgConnection& connection, int64_t issueId, const TriageChange& change,
                   const std::string& action, const std::string& detail, std::string& failure)
{
    PgParams params;
    return connection.Run(
        "INSERT INTO issue_history (issue_id, at_ms, actor, action, detail) VALUES (" +
            params.Int(issueId) + ", " + params.Int(change.atMs) + ", " +
            params.Text(change.actor) + ", " + params.Text(action) + ", " + params.Bytes(detail) +
            ")",
        params, nullptr, failure);
}

}  // namespace

bool PostgresStore::MergeIssues(int64_t fromId, int64_t intoId, const TriageChange& change,
                                std::string& error)
{
    // Refused before the transaction. The lock below would return a single row for both ids, and
    // the merge would lead from a fingerprint to itself.
    if (fromId == intoId) {
        error = "an issue cannot be merged into itself";
        return false;
    }
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Both issue rows locked in fingerprint order, as every writer takes them.
        PgParams lock;
        PgResult rows;
        if (!connection.Run("SELECT id, fingerprint, title FROM issues WHERE id IN (" +
                                lock.Int(fromId) + ", " + lock.Int(intoId) +
                                ") ORDER BY fingerprint FOR UPDATE",
                            lock, &rows, failure)) {
            return false;
        }
        std::string fromFingerprint, fromTitle, intoFingerprint;
        bool fromFound = false;
        bool intoFound = false;
        // The rows come in fingerprint order, not in the order asked, so they are told apart by
        // id.
        for (int i = 0; i < PgRows(rows); ++i) {
            if (PgInt(rows, i, 0) == fromId) {
                fromFingerprint = PgBytes(rows, i, 1);
                fromTitle = PgBytes(rows, i, 2);
                fromFound = true;
            } else {
                intoFingerprint = PgBytes(rows, i, 1);
                intoFound = true;
            }
        }
        if (!fromFound || !intoFound) {
            failure = "no issue " + std::to_string(fromFound ? intoId : fromId);
            return false;
        }
        // Takes events, history and earlier merges along in one statement. With A merged into B
        // before, merging B into C turns A's entry to C and adds B to C. No chain forms, so
        // RedirectMerged needs one look-up per event.
        PgParams params;
        const std::string from = params.Bytes(fromFingerprint);
        const std::string into = params.Bytes(intoFingerprint);
        const std::string fromIssue = params.Int(fromId);
        const std::string intoIssue = params.Int(intoId);
        // Merges into the one merged now follow it; none leads out of the target.
        const std::string sql =
            "WITH e AS (UPDATE events SET issue_id = " + intoIssue + ", fingerprint = " + into +
            " WHERE issue_id = " + fromIssue +
            " RETURNING 1), m AS (UPDATE issue_merges SET into_fingerprint = " + into +
            " WHERE sha256(into_fingerprint) = sha256(" + from +
            ") RETURNING 1), h AS (UPDATE issue_history SET issue_id = " + intoIssue +
            " WHERE issue_id = " + fromIssue +
            " RETURNING 1), d AS (DELETE FROM issue_merges WHERE sha256(from_fingerprint) ="
            " sha256(" +
            into +
            ") RETURNING 1) INSERT INTO issue_merges (from_fingerprint, into_fingerprint) VALUES"
            " (" +
            from + ", " + into +
            ") ON CONFLICT ((sha256(from_fingerprint))) DO UPDATE SET into_fingerprint ="
            " EXCLUDED.into_fingerprint";
        // The source issue has no events left by now, so the rebuild deletes it, and the target's
        // figures take in what came over. The entry goes to the target because it is the one that
        // stays, and it names the source by its old id and title.
        return connection.Run(sql, params, nullptr, failure) &&
               RebuildIssues(connection, {fromId, intoId}, false, failure) &&
               AddHistoryRow(connection, intoId, change, "merge",
                             "i" + std::to_string(fromId) + " " + fromTitle, failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    // Only after the commit: an earlier reset could let another thread read the old merges and
    // keep them as fresh. This server reads them again at its next batch; the others do when their
    // copy is older than kMergesFreshFor.
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    m_mergesReadAt = {};
    return true;
}

bool PostgresStore::SplitEvent(int64_t eventId, const TriageChange& change, int64_t& newIssueId,
                               std::string& error)
{
    newIssueId = 0;
    int64_t created = 0;
    // Derived from the event's id alone, so the same event always gets the same one. That is how
    // the body recognises an event already split off, and why a retry arrives at the same issue.
    const std::string fingerprint = SplitFingerprint(eventId);
    const Body body = [&](PgConnection& connection, std::string& failure) {
        PgParams params;
        PgResult rows;
        if (!connection.Run("SELECT issue_id, fingerprint, kind, app, title FROM events"
                            " WHERE id = " +
                                params.Int(eventId) + " FOR UPDATE",
                            params, &rows, failure)) {
            return false;
        }
        if (PgRows(rows) == 0) {
            failure = "no event " + std::to_string(eventId);
            return false;
        }
        if (PgBytes(rows, 0, 1) == fingerprint) {
            failure = "event " + std::to_string(eventId) + " is split off already";
            return false;
        }
        model::Event moving;
        moving.id = eventId;
        moving.issueId = PgInt(rows, 0, 0);
        model::ParseEventKind(PgText(rows, 0, 2), moving.kind);
        moving.app = PgBytes(rows, 0, 3);
        moving.title = PgBytes(rows, 0, 4);
        moving.fingerprint = fingerprint;
        if (!MoveToIssue(connection, moving, failure)) {
            return false;
        }
        // MoveToIssue does not give back the issue it chose, so it is read from the event, within
        // the same transaction.
        PgParams read;
        PgResult moved;
        if (!connection.Run("SELECT issue_id FROM events WHERE id = " + read.Int(eventId), read,
                            &moved, failure) ||
            PgRows(moved) != 1) {
            failure = failure.empty() ? "the event was not moved" : failure;
            return false;
        }
        created = PgInt(moved, 0, 0);
        // The split is recorded beside the move so that a later regrouping can apply it again;
        // ListGroupingOverrides hands it out. Both issues get an entry. The old issue may have
        // been deleted by the rebuild, but issue_history has no foreign key and takes the entry
        // all the same.
        PgParams record;
        const std::string event = "e" + std::to_string(eventId);
        return connection.Run("INSERT INTO event_splits (event_id, fingerprint) VALUES (" +
                                  record.Int(eventId) + ", " + record.Bytes(fingerprint) +
                                  ") ON CONFLICT (event_id) DO UPDATE SET fingerprint ="
                                  " EXCLUDED.fingerprint",
                              record, nullptr, failure) &&
               AddHistoryRow(connection, moving.issueId, change, "split",
                             event + " to i" + std::to_string(created), failure) &&
               AddHistoryRow(connection, created, change, "split",
                             event + " from i" + std::to_string(moving.issueId), failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    // Set only after the commit, so the caller sees 0 for anything that was rolled back.
    newIssueId = created;
    return true;
}

bool PostgresStore::ListGroupingOverrides(std::vector<std::pair<std::string, std::string>>& merges,
                                          std::vector<std::pair<int64_t, std::string>>& splits,
                                          std::string& error)
{
    merges.clear();
    splits.clear();
    PgResult mergeRows;
    PgResult splitRows;
    // The body only fetches. The lists are filled after the commit, so a second try cannot add the
    // same pairs twice.
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return connection.Run("SELECT from_fingerprint, into_fingerprint FROM issue_merges",
                              PgParams(), &mergeRows, failure) &&
               connection.Run("SELECT event_id, fingerprint FROM event_splits", PgParams(),
                              &splitRows, failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(mergeRows); ++i) {
        merges.emplace_back(PgBytes(mergeRows, i, 0), PgBytes(mergeRows, i, 1));
    }
    for (int i = 0; i < PgRows(splitRows); ++i) {
        splits.emplace_back(PgInt(splitRows, i, 0), PgBytes(splitRows, i, 1));
    }
    return true;
}

bool PostgresStore::RedirectMerged(std::vector<model::Event>& events, std::string& error)
{
    std::map<std::string, std::string> merges;
    {
        // Held through the query on purpose: batches arriving together wait for one read instead
        // of each making its own. A failed read leaves m_mergesReadAt as it was, so the next batch
        // tries again.
        std::lock_guard<std::mutex> lock(m_mergesMutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_mergesReadAt >= kMergesFreshFor) {
            PgResult result;
            if (!Query("SELECT from_fingerprint, into_fingerprint FROM issue_merges", PgParams(),
                       result, error)) {
                return false;
            }
            m_merges.clear();
            for (int i = 0; i < PgRows(result); ++i) {
                m_merges[PgBytes(result, i, 0)] = PgBytes(result, i, 1);
            }
            m_mergesReadAt = now;
        }
        // A store without merges leaves here with its events unchanged and no map copied.
        if (m_merges.empty()) {
            return true;
        }
        // A copy, so that the events are rewritten outside the lock and another thread may refresh
        // the map meanwhile.
        merges = m_merges;
    }
    for (model::Event& event : events) {
        // One step is enough, since MergeIssues points earlier merges at the final fingerprint.
        // Only the fingerprint changes here; the issue follows from it in the upsert.
        const auto it = merges.find(event.fingerprint);
        if (it != merges.end()) {
            event.fingerprint = it->second;
        }
    }
    return true;
}

bool PostgresStore::UpdateAnalysis(int64_t eventId, const std::string& analysis,
                                   const std::string& status, const std::string& fingerprint,
                                   const std::string& title, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return WriteAnalysis(connection, eventId, analysis, status, fingerprint, title, failure);
    };
    return Transaction(body, error);
}

bool PostgresStore::LinkEvents(int64_t firstId, int64_t secondId, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Each event is pointed at the other in one transaction. If either is missing the first
        // update is rolled back too, so no link is left that leads one way only.
        for (const auto& pair :
             {std::make_pair(firstId, secondId), std::make_pair(secondId, firstId)}) {
            PgParams params;
            PgResult rows;
            if (!connection.Run("UPDATE events SET linked_event_id = " + params.Int(pair.second) +
                                    " WHERE id = " + params.Int(pair.first) + " RETURNING id",
                                params, &rows, failure)) {
                return false;
            }
            if (PgRows(rows) == 0) {
                failure = "no event " + std::to_string(pair.first);
                return false;
            }
        }
        return true;
    };
    return Transaction(body, error);
}

namespace {

// Every stored event through regroup, in chunks; those it changed get
// their new fingerprint, title and grouping version.
bool RewriteGrouping(PgConnection& connection, const std::function<void(model::Event&)>& regroup,
                     int64_t& changed, std::string& failure)
{
    // Walks the events by id from 0, below the first id a sequence gives. The updates never change
    // an id, so a rewritten page cannot move rows into or out of the pages still to come. An empty
    // page ends it.
    int64_t after = 0;
    for (;;) {
        PgParams params;
        PgResult rows;
        if (!connection.Run(std::string("SELECT ") + kEventColumns + " FROM events WHERE id > " +
                                params.Int(after) + " ORDER BY id LIMIT 2000",
                            params, &rows, failure)) {
            return false;
        }
        if (PgRows(rows) == 0) {
            break;
        }
        std::vector<model::Event> updates;
        for (int i = 0; i < PgRows(rows); ++i) {
            const model::Event before = EventAt(rows, i);
            model::Event event = before;
            regroup(event);
            // Taken from the copy made before the call, as regroup gets a changeable event and
            // might alter its id. For the same reason the id is put back before the update below.
            after = before.id;
            // Events that come out the same are not written, so a second run with the same rules
            // changes nothing and reports 0.
            if (event.fingerprint != before.fingerprint || event.title != before.title ||
                event.groupingVersion != before.groupingVersion) {
                event.id = before.id;
                updates.push_back(std::move(event));
            }
        }
        changed += static_cast<int64_t>(updates.size());
        // A page of 2000 events gives at most five statements of 400 rows, with four values each.
        if (!RunChunked(
                connection, updates,
                "UPDATE events e SET fingerprint = v.f, title = v.t,"
                " grouping_version = v.g FROM (VALUES ",
                ") AS v(id, f, t, g) WHERE e.id = v.id",
                [](PgParams& p, const model::Event& e) {
                    return p.Int(e.id) + "," + p.Bytes(e.fingerprint) + "," + p.Bytes(e.title) +
                           "," + p.Int(e.groupingVersion);
                },
                nullptr, failure)) {
            return false;
        }
    }
    return true;
}

// The issues built anew from the events' fingerprints, and every event in
// its issue.
bool IssuesFromEvents(PgConnection& connection, std::string& failure)
{
    // An issue per fingerprint, keeping the ids (and resolution) of those
    // that stay; names from each issue's oldest event.
    const char* const steps[] = {
        "INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, last_seen_ms,"
        " event_count, host_count, status, regression, resolved_ms) SELECT DISTINCT ON"
        " (sha256(fingerprint)) fingerprint, kind, app, title, 0, 0, 0, 0, 'open', false, 0"
        " FROM events ORDER BY sha256(fingerprint), id ON CONFLICT ((sha256(fingerprint)))"
        " DO NOTHING",
        "UPDATE issues i SET kind = f.kind, app = f.app, title = f.title FROM (SELECT"
        " DISTINCT ON (sha256(fingerprint)) sha256(fingerprint) AS hash, kind, app, title"
        " FROM events ORDER BY sha256(fingerprint), id) f WHERE sha256(i.fingerprint) ="
        " f.hash",
        ("UPDATE events e SET issue_id = i.id FROM issues i WHERE sha256(i.fingerprint) ="
         " sha256(e.fingerprint) AND e.issue_id <> i.id"),
    };
    // The steps build on each other: missing issues are added with figures of 0, names are taken
    // from the oldest event, and events are pointed at the issue of their fingerprint. The rebuild
    // then counts everything and deletes the issues no event leads to any more.
    for (const char* step : steps) {
        if (!connection.Run(step, failure)) {
            return false;
        }
    }
    return RebuildIssues(connection, {}, true, failure);
}

}  // namespace

bool PostgresStore::Regroup(const std::function<void(model::Event&)>& regroup, int64_t& changed,
                            std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Reset inside the body, or a second try would add its count to that of the first.
        changed = 0;
        // Writers wait while the issues are built anew; readers go on.
        if (!connection.Run("LOCK TABLE issues IN EXCLUSIVE MODE", failure)) {
            return false;
        }
        // The search texts come last, when ids and titles are final. The triggers write one only
        // for an issue that has none, so an issue that stayed but changed its title would
        // otherwise keep the old words.
        return RewriteGrouping(connection, regroup, changed, failure) &&
               IssuesFromEvents(connection, failure) &&
               connection.Run(PostgresIssueSearchRebuild(), failure);
    };
    TransactionFlags flags;
    flags.statementMs = kRegroupStatementMs;
    return Transaction(body, error, flags);
}

bool PostgresStore::RemoveOldestEvents(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                       bool& more, std::string& error)
{
    // Bound once outside the body, so each try removes by the same limit. Both columns are
    // selected because they are the table's primary key.
    PgParams params;
    const std::string selection = "SELECT id, received_ms FROM events WHERE received_ms < " +
                                  params.Int(beforeMs) + " ORDER BY received_ms, id LIMIT " +
                                  params.Int(kPruneChunk);
    std::set<std::string> blobs;
    int64_t removed = 0;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        blobs.clear();
        removed = 0;
        PgResult rows;
        if (!connection.Run("DELETE FROM events WHERE (id, received_ms) IN (" + selection +
                                ") RETURNING issue_id, host_id, blob_sha256",
                            params, &rows, failure)) {
            return false;
        }
        // Sets, since many events of a chunk share an issue or a host, and each needs to be
        // rebuilt only once.
        std::set<int64_t> issues;
        std::set<int64_t> hosts;
        for (int i = 0; i < PgRows(rows); ++i) {
            issues.insert(PgInt(rows, i, 0));
            hosts.insert(PgInt(rows, i, 1));
            if (!PgText(rows, i, 2).empty()) {
                blobs.insert(PgText(rows, i, 2));
            }
        }
        removed = PgRows(rows);
        // Same transaction as the DELETE: readers never see figures that count events already
        // gone.
        return RebuildIssues(connection, std::vector<int64_t>(issues.begin(), issues.end()), false,
                             failure) &&
               RebuildHostKinds(connection, std::vector<int64_t>(hosts.begin(), hosts.end()),
                                failure);
    };
    TransactionFlags flags;
    flags.statementMs = kPruneStatementMs;
    if (!Transaction(body, error, flags)) {
        return false;
    }
    result.eventsRemoved += removed;
    // A full chunk suggests there is more. When exactly one chunk was left, the caller comes once
    // more and removes 0.
    more = removed == kPruneChunk;
    // After the commit, because removing a content file cannot be rolled back along with the
    // events.
    return RemoveUnreferencedBlobs(blobs, nowMs, result, error);
}

// The cache spares each batch a look at the database; again passes it by when it has proved wrong.
// The status goes back to Append unchanged, as a table that could not be made decides whether the
// batch may be sent again.
StoreStatus PostgresStore::MakeDays(const std::vector<int64_t>& times, bool again,
                                    std::string& error)
{
    std::vector<int64_t> missing;
    {
        // The lock covers the look at the cache and not the work, so batches of known days are not
        // held up. Two threads may then both set out to make the same day, which MakeDayTables
        // allows for.
        std::lock_guard<std::mutex> lock(m_daysMutex);
        missing = MissingDays(times, again ? std::set<int64_t>() : m_days);
    }
    if (missing.empty()) {
        return StoreStatus::kStored;
    }
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return MakeDayTables(connection, missing, failure);
    };
    TransactionFlags flags;
    // A session bound of 3000 ms is raised to 10000, while one of 30000 stays. Without a session
    // bound, -1 leaves things as they are; taking the maximum there would set a bound nobody asked
    // for.
    flags.statementMs =
        m_sessionStatementMs <= 0 ? -1 : std::max(m_sessionStatementMs, kMakeDayStatementMs);
    const StoreStatus status = RunTransaction(body, error, flags);
    // Remembered only once the tables are committed. A day noted too early would let the next
    // batch skip making it.
    if (status.stored()) {
        std::lock_guard<std::mutex> lock(m_daysMutex);
        for (const int64_t ms : missing) {
            m_days.insert(DayOf(ms));
        }
    } else {
        error = "cannot make the events' table of a day: " + error;
    }
    return status;
}

bool PostgresStore::MakeDaysAround(int64_t nowMs, std::string& error)
{
    std::vector<int64_t> times;
    // With two days ahead this gives four times: yesterday, today, tomorrow and the day after. The
    // days already known cost nothing.
    for (int day = -1; day <= kDaysAhead; ++day) {
        times.push_back(nowMs + day * kDayMs);
    }
    return MakeDays(times, false, error).stored();
}

// Whole days are dropped as tables, and the day the limit falls in is emptied by spans. With a
// limit at noon of the 10th, the tables up to the 9th go whole, and the 10th loses its rows from
// midnight to noon. Each span is a transaction of its own, so what was removed before a failure
// stays removed and is counted in result.
bool PostgresStore::RemoveEventsBefore(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                       std::string& error)
{
    std::vector<DayTable> tables;
    const Body list = [&](PgConnection& connection, std::string& failure) {
        return ListDayTables(connection, tables, failure);
    };
    if (!Transaction(list, error)) {
        return false;
    }
    // Oldest first: what a span leaves behind is always newer.
    for (const DayTable& table : tables) {
        // The tables come oldest first, so the first one starting at or after the limit ends the
        // work.
        if (table.lowMs >= beforeMs) {
            break;
        }
        const bool whole = table.highMs <= beforeMs;
        // RemoveSpan requires that nothing older than fromMs is left, which holds because each
        // span starts where the last one ended.
        int64_t fromMs = table.lowMs;
        const int64_t toMs = whole ? table.highMs : beforeMs;
        // The edge day in chunks of rows, so that writers wait only briefly.
        for (int round = 0; round < 100000 && fromMs < toMs; ++round) {
            RemovedSpan span;
            // For a whole table this is already the end, so one round finishes it. Otherwise
            // SpanEnd moves it nearer, always past fromMs, so each round makes progress.
            int64_t endMs = toMs;
            const Body body = [&](PgConnection& connection, std::string& failure) {
                return (whole || SpanEnd(connection, fromMs, toMs, kPruneChunk, endMs, failure)) &&
                       RemoveSpan(connection, table, fromMs, endMs, whole, kDropLockMs, span,
                                  failure);
            };
            std::string state;
            TransactionFlags flags;
            flags.statementMs = kPruneStatementMs;
            flags.failedState = &state;
            bool removed = Transaction(body, error, flags);
            // A lock not granted in time: the others went on meanwhile.
            for (int attempt = 1; !removed && state == "55P03" && attempt < kDropAttempts;
                 ++attempt) {
                // Cleared first, because a try that gets no connection leaves the string
                // untouched. The old 55P03 would then be taken for another lock wait.
                state.clear();
                removed = Transaction(body, error, flags);
            }
            if (!removed) {
                error = "cannot remove the events of " + table.name + ": " + error;
                return false;
            }
            result.eventsRemoved += span.removed;
            if (!RemoveUnreferencedBlobs(
                    std::set<std::string>(span.blobs.begin(), span.blobs.end()), nowMs, result,
                    error)) {
                return false;
            }
            fromMs = endMs;
        }
        if (whole) {
            // The table is gone, so the cache must forget its day. A late event of that day then
            // has its table made again before its batch is written.
            std::lock_guard<std::mutex> lock(m_daysMutex);
            m_days.erase(DayOf(table.lowMs));
        }
    }
    return true;
}

bool PostgresStore::RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t nowMs,
                                            PruneResult& result, std::string& error)
{
    // Filled in the transaction and acted on after it. A server that dies in between leaves a file
    // without a row, which is harmless, rather than a row whose file is missing.
    std::vector<std::pair<std::string, int64_t>> removable;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        removable.clear();
        for (const std::string& sha256 : candidates) {
            // From here the name goes on to the blob store, so only names of the form it gives its
            // files are let through.
            if (!BlobStore::IsBlobName(sha256)) {
                continue;
            }
            // Put renews the time of a file it finds: a recent one may be
            // about to be referenced again, by this server or another.
            int64_t modifiedMs = 0;
            // Contents are stored before the event that names them, so a young file without an
            // event may only be waiting for it. When no time can be had the check is passed over,
            // and the row alone decides.
            if (m_blobs.ModifiedMs(sha256, modifiedMs) && nowMs - modifiedMs < kBlobGraceMs) {
                continue;
            }
            PgParams params;
            const std::string name = params.Text(sha256);
            PgResult rows;
            // The row is removed only while no event refers to the blob; a
            // writer adding one waits on the row's lock, then adds it again.
            if (!connection.Run(
                    "DELETE FROM blobs WHERE sha256 = " + name +
                        " AND NOT EXISTS (SELECT 1 FROM events WHERE blob_sha256 = " + name +
                        ") RETURNING CASE WHEN evicted_ms = 0 THEN size ELSE"
                        " 0 END",
                    params, &rows, failure)) {
                return false;
            }
            // A DELETE that returned nothing has two meanings: an event still refers to the blob,
            // or there was no row. This second look tells them apart, and only the latter makes
            // the file removable.
            PgParams check;
            PgResult used;
            if (PgRows(rows) == 0 && !connection.Run("SELECT 1 FROM events WHERE blob_sha256 = " +
                                                         check.Text(sha256) + " LIMIT 1",
                                                     check, &used, failure)) {
                return false;
            }
            if (PgRows(rows) > 0) {
                // The size counts as freed, but the statement gives 0 for a blob evicted earlier,
                // so its bytes are not counted a second time.
                removable.emplace_back(sha256, PgInt(rows, 0, 0));
            } else if (PgRows(used) == 0) {
                // A file without a row: left by a report that was never stored.
                removable.emplace_back(sha256, 0);
            }
        }
        return true;
    };
    TransactionFlags flags;
    flags.statementMs = kPruneStatementMs;
    if (!Transaction(body, error, flags)) {
        return false;
    }
    for (const auto& blob : removable) {
        // Content renewed since the check above is about to be referenced.
        if (m_blobs.Remove(blob.first, nowMs - kBlobGraceMs)) {
            ++result.blobsRemoved;
            result.bytesFreed += blob.second;
        }
    }
    return true;
}

// An estimate from the lengths of the stored texts plus a fixed 160 for each event; indexes and
// figure tables are not in it. Evicted contents count nothing. It reads every event, so the caller
// chooses the time bound: MeasureBytes a long one, Stats the session's.
bool PostgresStore::StoreBytes(int64_t& databaseBytes, int64_t& blobBytes, int statementMs,
                               std::string& error)
{
    PgResult rows;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return connection.Run(
            "SELECT (SELECT coalesce(sum(octet_length(peer) + octet_length(app) +"
            " octet_length(host_ip) + octet_length(host_uuid) + octet_length(client_version) +"
            " octet_length(title) + octet_length(fingerprint) + octet_length(file_name) +"
            " octet_length(record) + octet_length(analysis) + 160), 0) FROM events),"
            " (SELECT coalesce(sum(size), 0) FROM blobs WHERE evicted_ms = 0)",
            PgParams(), &rows, failure);
    };
    TransactionFlags flags;
    flags.statementMs = statementMs;
    if (!Transaction(body, error, flags)) {
        return false;
    }
    databaseBytes = PgInt(rows, 0, 0);
    blobBytes = PgInt(rows, 0, 1);
    return true;
}

bool PostgresStore::MeasureBytes(int64_t& bytes, std::string& error)
{
    int64_t databaseBytes = 0;
    int64_t blobBytes = 0;
    if (!StoreBytes(databaseBytes, blobBytes, kPruneStatementMs, error)) {
        return false;
    }
    bytes = databaseBytes + blobBytes;
    return true;
}

bool PostgresStore::EvictOldestBlob(int64_t storedBeforeMs, int64_t nowMs, std::string& sha256,
                                    int64_t& size, std::string& error)
{
    // One server evicts each blob, however many prune.
    PgParams params;
    // The inner SELECT passes over rows locked by another server, so two servers pruning at once
    // pick different blobs. Only the row is marked here; the file is the caller's to remove.
    PgResult rows;
    if (!Query("UPDATE blobs SET evicted_ms = " + params.Int(nowMs) +
                   " WHERE sha256 = (SELECT sha256 FROM blobs WHERE evicted_ms = 0 AND"
                   " stored_ms < " +
                   params.Int(storedBeforeMs) +
                   " ORDER BY stored_ms, sha256 LIMIT 1 FOR UPDATE SKIP LOCKED)"
                   " AND evicted_ms = 0 RETURNING sha256, size",
               params, rows, error)) {
        return false;
    }
    // With nothing left to evict the result is still true, and sha256 and size keep what the
    // caller put in them. The caller should empty them first to notice the end.
    if (PgRows(rows) > 0) {
        sha256 = PgText(rows, 0, 0);
        size = PgInt(rows, 0, 1);
    }
    return true;
}

bool PostgresStore::Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
                          std::string& error)
{
    bool ran = false;
    // A period of 0 skips the look at recent passes, so a prune asked for by hand runs at once. It
    // still needs the lock, and not getting it is reported as an error here.
    if (!PruneInTurn(policy, nowMs, 0, ran, result, error)) {
        return false;
    }
    if (!ran) {
        error = "another server is pruning this store now; try again later";
    }
    return ran;
}

// One leased connection holds an advisory lock in an open transaction for the whole pass, while
// the steps work on other connections of the pool. True with ran false means the pass was not this
// server's to make; false means an error. The removals commit on their own, so a pass that fails
// late still keeps what it removed.
bool PostgresStore::PruneInTurn(const PrunePolicy& policy, int64_t nowMs, int64_t periodMs,
                                bool& ran, PruneResult& result, std::string& error)
{
    ran = false;
    result = PruneResult{};
    PgPool::Lease holder;
    if (!m_pool.Acquire(holder, error)) {
        return false;
    }
    // Ends the holder's transaction, which also releases the lock, and hands the outcome through.
    // If the rollback cannot be made the connection is dropped, as it must not go back to the pool
    // with the lock held.
    const auto abandon = [&holder](bool outcome) {
        std::string ignored;
        if (!holder->Usable() || !holder->Run("ROLLBACK", ignored)) {
            holder.Discard();
        }
        return outcome;
    };
    // The lock before the look at the passes, in a statement of its own: a
    // pass committed while this one waited for the lock is then seen. A
    // pass may outlast the transaction's idle bound of the session.
    PgResult locked;
    // The holder sits idle in its transaction while the steps run, so its idle bound is raised to
    // 3600000 ms, one hour, for this transaction only. The try form of the lock does not wait: a
    // server that finds it taken gives up its turn.
    if (!holder->Begin(error) ||
        !holder->Run("SELECT set_config('idle_in_transaction_session_timeout', '3600000', true),"
                     " pg_try_advisory_xact_lock(7731405913)",
                     PgParams(), &locked, error)) {
        return abandon(false);
    }
    if (!PgBool(locked, 0, 1)) {
        return abandon(true);
    }
    // Timers of servers drift apart: a pass a tenth of the period early
    // still counts as this period's.
    PgParams since;
    PgResult recent;
    // With a period of 60 minutes, a pass that started less than 54 minutes ago counts as this
    // period's. The full 60 would make a server whose timer runs a little early skip its turn.
    if (!holder->Run("SELECT 1 FROM prune_passes WHERE started_ms > " +
                         since.Int(nowMs - periodMs + periodMs / 10) + " LIMIT 1",
                     since, &recent, error)) {
        return abandon(false);
    }
    if (periodMs > 0 && PgRows(recent) > 0) {
        return abandon(true);
    }
    // Set before the work, so that a pass which fails is told apart from one that never began.
    ran = true;
    // Each pass also makes the tables of the coming days, so a server that runs for weeks keeps
    // ahead of the calendar. Open does it only once.
    if (!MakeDaysAround(nowMs, error) ||
        !RunPruneSteps(*this, m_blobs, policy, nowMs, result, error)) {
        return abandon(false);
    }
    PgParams pass;
    const std::string values = pass.Int(nowMs) + ", " + pass.Int(NowMs()) + ", " +
                               pass.Int(result.eventsRemoved) + ", " +
                               pass.Int(result.blobsRemoved);
    // The record is committed by the transaction that holds the lock. The lock is freed with that
    // commit, so the next server to get it sees the pass.
    if (!holder->Run("INSERT INTO prune_passes (started_ms, finished_ms, events_removed,"
                     " blobs_removed) VALUES (" +
                         values + ")",
                     pass, nullptr, error) ||
        !holder->Run("COMMIT", error)) {
        return abandon(false);
    }
    return true;
}

bool PostgresStore::Ping(std::string& error)
{
    PgResult rows;
    // Takes the way of any other query, through the pool and a transaction, so success says that
    // the store can really be used.
    return Query("SELECT 1", PgParams(), rows, error);
}

bool PostgresStore::CountGroupedBefore(int version, int64_t& count, std::string& error)
{
    PgParams params;
    PgResult rows;
    // Strictly below: events already at the given version do not count, so 0 means a regrouping
    // has nothing to bring up to date.
    if (!Query("SELECT count(*) FROM events WHERE grouping_version < " + params.Int(version),
               params, rows, error)) {
        return false;
    }
    count = PgInt(rows, 0, 0);
    return true;
}

bool PostgresStore::Stats(StoreStats& stats, std::string& error)
{
    PgResult rows;
    // The counts come from one statement and so from one moment, while the sizes are read in a
    // transaction after it. With no events the oldest time is 0, not null.
    if (!Query("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM issues),"
               " (SELECT count(*) FROM hosts), (SELECT coalesce(min(received_ms), 0) FROM events)",
               PgParams(), rows, error) ||
        !StoreBytes(stats.databaseBytes, stats.blobBytes, -1, error)) {
        return false;
    }
    stats.events = PgInt(rows, 0, 0);
    stats.issues = PgInt(rows, 0, 1);
    stats.hosts = PgInt(rows, 0, 2);
    stats.oldestEventMs = PgInt(rows, 0, 3);
    return true;
}

bool PostgresStore::ClaimAlerts(const std::string& channel, int64_t nowMs, int64_t leaseMs,
                                int limit, std::vector<OutboxAlert>& alerts, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return PgClaimAlerts(connection, channel, nowMs, leaseMs, limit, alerts, failure);
    };
    if (!Transaction(body, error)) {
        // The body may have filled the list before its commit failed. Those claims were rolled
        // back, and delivering from the list could send an alert that another server claims as
        // well.
        alerts.clear();
        error = "PostgreSQL store: " + error;
        return false;
    }
    return true;
}

bool PostgresStore::FinishAlert(int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                                const std::string& why, std::string& error)
{
    // The outcome goes in as the caller saw it: sent, or why not together with the retry time. It
    // has a transaction of its own, so one alert's result does not depend on the others of the
    // same claim.
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return PgFinishAlert(connection, id, sent, nowMs, retryMs, why, failure);
    };
    return Transaction(body, error);
}

bool PostgresStore::ListAlerts(const AlertFilter& filter, std::vector<OutboxAlert>& alerts,
                               std::string& error)
{
    PgParams params;
    // The SQL and the reading of its rows both live with the alerts' code, so that the column
    // order is kept in one place; here only the transaction is added.
    const std::string sql = PgListAlertsSql(filter, params);
    PgResult result;
    if (!Query(sql, params, result, error)) {
        return false;
    }
    PgReadAlerts(result, alerts);
    return true;
}

bool PostgresStore::RemoveFinishedAlertsBefore(int64_t beforeMs, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return PgPruneFinishedAlerts(connection, beforeMs, failure);
    };
    return Transaction(body, error);
}

bool PostgresStore::PruneAlertWindows(int64_t beforeMs, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        return PgPruneAlertWindows(connection, beforeMs, failure);
    };
    return Transaction(body, error);
}
}  // namespace store::postgres
