/*
 * Keeps events, the issues they group into and the hosts that sent them in an SQLite database,
 * with content files in a separate blob store. Writes go through one connection under
 * m_writeMutex: a batch is summed up first, then its hosts, issues and counts are updated, its
 * events inserted and its alerts planned, in one transaction. Queries borrow pooled read
 * connections through a ReaderLease, so they do not wait for that mutex. A background thread
 * copies the write-ahead log into the database, since the writer's commits do not. The counts per
 * issue and host repeat what the events table says, so code that removes, moves or regroups events
 * must correct them in the same transaction.
 */
#include "SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "BatchSummary.h"
#include "SqliteAlerts.h"
#include "SqliteReaderLease.h"
#include "SqliteRowCache.h"
#include "SqliteSchema.h"
#include "StorePruner.h"
#include "StoreRules.h"
#include "TriageRules.h"
#include "VersionBounds.h"

namespace store::sqlite {

namespace {

// The order is a contract with ReadEvent, which reads by position: a column added here needs its
// index there. The list holds 22 columns, 0 to 21, so a query that appends host_id finds it at
// index 22, as ReadEventsWithHosts expects.
const char kEventColumns[] =
    "id, received_ms, peer, kind, app, host_ip, host_uuid, client_version, has_code, code, "
    "title, fingerprint, grouping_version, issue_id, blob_sha256, blob_size, file_name, record, "
    "body_size, analysis, analysis_status, linked_event_id";

// The row must come from a query that starts with kEventColumns. The kind is set to kError before
// the stored name is parsed, so the event starts from a defined kind whatever the text holds.
void ReadEvent(const SqliteStatement& row, model::Event& event)
{
    event.id = row.Int(0);
    event.receivedMs = row.Int(1);
    event.peer = row.Text(2);
    event.kind = model::EventKind::kError;
    model::ParseEventKind(row.Text(3), event.kind);
    event.app = row.Text(4);
    event.hostIp = row.Text(5);
    event.hostUuid = row.Text(6);
    event.clientVersion = row.Text(7);
    event.hasCode = row.Int(8) != 0;
    event.code = row.Int(9);
    event.title = row.Text(10);
    event.fingerprint = row.Text(11);
    event.groupingVersion = static_cast<int>(row.Int(12));
    event.issueId = row.Int(13);
    event.blobSha256 = row.Text(14);
    event.blobSize = row.Int(15);
    event.fileName = row.Text(16);
    event.record = row.Text(17);
    event.bodySize = row.Int(18);
    event.analysis = row.Text(19);
    event.analysisStatus = row.Text(20);
    event.linkedEventId = row.Int(21);
}

// The names carry the alias i, so a query using this list must call the issues table i. ReadIssue
// reads them by position, and kIssueColumnCount must grow with the list, or ListIssues reads its
// two extra columns from the wrong place.
const char kIssueColumns[] =
    "i.id, i.kind, i.app, i.title, i.fingerprint, i.first_seen_ms, i.last_seen_ms, "
    "i.event_count, i.host_count, i.status, i.regression, i.resolved_ms, i.resolved_version, "
    "i.regressed_version, i.until_ms, i.until_count, i.assignee";
// How many columns kIssueColumns names: a query's own columns follow.
constexpr int kIssueColumnCount = 17;

// The row must begin with kIssueColumns. A query may add columns after them, which this function
// leaves to its caller.
void ReadIssue(const SqliteStatement& row, IssueRow& issue)
{
    issue.id = row.Int(0);
    issue.kind = row.Text(1);
    issue.app = row.Text(2);
    issue.title = row.Text(3);
    issue.fingerprint = row.Text(4);
    issue.firstSeenMs = row.Int(5);
    issue.lastSeenMs = row.Int(6);
    issue.count = row.Int(7);
    issue.hosts = row.Int(8);
    issue.status = row.Text(9);
    issue.regression = row.Int(10) != 0;
    issue.resolvedMs = row.Int(11);
    issue.resolvedInVersion = row.Text(12);
    issue.regressedInVersion = row.Text(13);
    issue.untilMs = row.Int(14);
    issue.untilCount = row.Int(15);
    issue.assignee = row.Text(16);
    // Without a time range the count within the range is the whole count. ListIssues overwrites
    // this with its own column, while GetIssue keeps it.
    issue.rangeCount = issue.count;
}

// A statement, or null with the connection's error.
std::unique_ptr<SqliteStatement> Prepare(SqliteDatabase& db, const std::string& sql,
                                         std::string& error)
{
    // The SQL is compiled for this call and the statement is finished when the pointer is reset or
    // goes out of scope. The write path uses db.Constant for its fixed texts instead, because
    // those run for each batch.
    std::unique_ptr<SqliteStatement> statement = db.Prepare(sql);
    if (statement == nullptr) {
        error = "cannot prepare a statement: " + db.LastError();
    }
    return statement;
}

// For statements whose rows do not matter. The error is the connection's bare message, read at
// once, before another call on the same connection can replace it.
bool Run(SqliteDatabase& db, SqliteStatement& statement, std::string& error)
{
    if (!statement.Run()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// Shared by the writer, the checkpointer and the readers. A negative cache_size counts KiB, so
// this one is 32 MiB; OpenWriter raises it to 256 MiB for the writer and must do so after this
// call. With foreign_keys off SQLite removes no dependent rows, which is why code that deletes an
// issue deletes its host, version and hour rows itself.
bool SetPragmas(SqliteDatabase& db, std::string& error)
{
    // synchronous=FULL: in WAL mode every commit syncs the log, so a commit
    // that returned survives a power cut.
    return db.Execute(
        "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; PRAGMA temp_store=MEMORY; "
        "PRAGMA cache_size=-32768",
        error);
}

// "x" -> "%x%" for LIKE with '\' as the escape character.
std::string LikePattern(const std::string& text)
{
    // The escapes make the text match literally: "50%_a" becomes "%50\%\_a%", which finds that
    // very text anywhere in the title. The query must say ESCAPE '\', or the backslashes would be
    // matched as characters.
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "%";
}

// A host can be named by its key, its uuid, its last address, or the bare address of a key of the
// form "ip:" plus that address. Several rows may fit one name, for example two hosts last seen at
// the same address, so users of this text compare with IN rather than with =.
constexpr char kHostIdsOf[] =
    "SELECT id FROM hosts WHERE host_key = :host OR uuid = :host OR last_ip = :host "
    "OR host_key = 'ip:' || :host";

// The issues the named host sent events of.
std::string HostIssues()
{
    // The text keeps the :host parameter of kHostIdsOf, which the caller has to bind.
    return "SELECT issue_id FROM issue_hosts WHERE host_id IN (" + std::string(kHostIdsOf) + ")";
}

// A pattern with '*' for any run of characters -> LIKE with '\' as the
// escape character (case-insensitive for ASCII, as LIKE is).
std::string GlobPattern(const std::string& glob)
{
    // Unlike LikePattern it puts no % around the text, so the pattern must cover the whole value:
    // "my_app*" becomes "my\_app%" and matches values that start with my_app, while "my_app" alone
    // matches that value and nothing longer.
    std::string pattern;
    for (const char c : glob) {
        if (c == '*') {
            pattern += '%';
            continue;
        }
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// Words and phrases -> an FTS5 query that needs every one: each a quoted
// string, so that no word is read as an operator.
std::string MatchExpression(const std::vector<std::string>& words)
{
    // Two strings side by side are an implicit AND in FTS5, and a quote inside a string is written
    // twice. The words disk and say "hi" become "disk" "say ""hi""". An empty list gives an empty
    // text, which ListIssues does not bind because its statement then names no :match.
    std::string match;
    for (const std::string& word : words) {
        match += match.empty() ? "\"" : " \"";
        for (const char c : word) {
            match += c;
            if (c == '"') {
                match += '"';
            }
        }
        match += '"';
    }
    return match;
}

// Text values of a statement's named parameters, bound by ListIssues.
using NamedValues = std::vector<std::pair<std::string, std::string>>;

// ":prefixN" for each value, comma-separated, with the values in named.
std::string NamedList(const char* prefix, const std::vector<std::string>& values,
                      NamedValues& named)
{
    // With the prefix kinds and two values this returns ":kinds0, :kinds1" and appends both names
    // with their values to named. The values thus stay out of the SQL text. Prefixes used within
    // one statement must differ, or two values would share a name.
    std::string list;
    for (size_t n = 0; n < values.size(); ++n) {
        const std::string name = ":" + std::string(prefix) + std::to_string(n);
        list += (n == 0 ? "" : ", ") + name;
        named.emplace_back(name, values[n]);
    }
    return list;
}

// The condition of an issue state, or false with the refusal.
bool StateCondition(const std::string& state, std::string& condition, std::string& error)
{
    // Regressed is a flag beside the status, not a status of its own, so an issue can be open and
    // regressed at once. IssueConditions joins the conditions with AND: asking for both unresolved
    // and resolved is accepted and matches nothing.
    if (state == "unresolved") {
        condition = "i.status = 'open'";
    } else if (state == "resolved") {
        condition = "i.status = 'resolved'";
    } else if (state == "regressed") {
        condition = "i.regression = 1";
    } else {
        error = std::string(kUnknownFilter) + "is:" + state;
        return false;
    }
    return true;
}

// What an issue of the list (`i`) matches, with the named parameters
// ListIssues binds (the lists' values in named).
// versions: those of the store within the filter's version bounds.
bool IssueConditions(const IssueFilter& filter, const std::vector<std::string>& versions,
                     std::string& where, NamedValues& named, std::string& error)
{
    where = "1";
    // A zero time or an empty text means no restriction. The since and until pair keeps issues
    // whose span from first to last seen overlaps the half-open range: for 100 to 200, an issue
    // seen from 50 to 120 is kept, and one first seen at 200 is not. An event inside the range is
    // not required, since just the two ends of the span are compared.
    if (filter.sinceMs != 0) {
        where += " AND i.last_seen_ms >= :since";
    }
    if (filter.untilMs != 0) {
        where += " AND i.first_seen_ms < :until";
    }
    if (!filter.kind.empty()) {
        where += " AND i.kind = :kind";
    }
    if (!filter.app.empty()) {
        where += " AND i.app = :app";
    }
    if (!filter.status.empty()) {
        where += " AND i.status = :status";
    }
    if (!filter.text.empty()) {
        where += " AND i.title LIKE :text ESCAPE '\\'";
    }
    if (!filter.host.empty()) {
        where += " AND i.id IN (" + HostIssues() + ")";
    }
    if (!filter.kinds.empty()) {
        where += " AND i.kind IN (" + NamedList("kinds", filter.kinds, named) + ")";
    }
    if (!filter.appPattern.empty()) {
        where += " AND i.app LIKE :app_pattern ESCAPE '\\'";
    }
    // When no stored version lies within the bounds, no issue can match. The constant 0 says so;
    // leaving the condition out would return issues of every version.
    if (!filter.versionBounds.empty()) {
        where += versions.empty()
                     ? " AND 0"
                     : " AND i.id IN (SELECT issue_id FROM issue_versions WHERE version IN (" +
                           NamedList("version", versions, named) + "))";
    }
    // The loop ends at the first unknown state, with the refusal in error. The text built so far
    // is then of no use to the caller.
    for (const std::string& state : filter.states) {
        std::string condition;
        if (!StateCondition(state, condition, error)) {
            return false;
        }
        where += " AND " + condition;
    }
    if (filter.firstSeenFromMs != 0) {
        where += " AND i.first_seen_ms >= :first_from";
    }
    if (filter.firstSeenBeforeMs != 0) {
        where += " AND i.first_seen_ms < :first_before";
    }
    if (filter.lastSeenFromMs != 0) {
        where += " AND i.last_seen_ms >= :last_from";
    }
    if (filter.lastSeenBeforeMs != 0) {
        where += " AND i.last_seen_ms < :last_before";
    }
    // An issue has a dump when it is a core-dump issue itself, or when one of its events is linked
    // from a core-dump event that has a content file. The link is read from the dump's side;
    // LinkEvents writes it on both events.
    if (filter.hasDump) {
        // Dumps have content files: the partial index of those finds them.
        where +=
            " AND (i.kind = 'core-dump' OR i.id IN (SELECT e.issue_id FROM events d "
            "JOIN events e ON e.id = d.linked_event_id WHERE d.blob_sha256 <> '' "
            "AND d.kind = 'core-dump'))";
    }
    // Words: ListIssues joins the full-text index's matches.
    for (size_t n = 0; n < filter.tags.size(); ++n) {
        // The underscore keeps the names of different tags apart. Without it name 11 of tag 1 and
        // name 1 of tag 11 would both be ":tag111"; with it they are ":tag1_11" and ":tag11_1".
        const std::string prefix = "tag" + std::to_string(n) + "_";
        const std::string pattern = ":tag_pattern" + std::to_string(n);
        // Each tag filter adds a subquery of its own. An issue passes two filters when some host
        // of it fits the first and some host fits the second, and these may be different hosts.
        // Within one filter, any of its names will do.
        named.emplace_back(pattern, GlobPattern(filter.tags[n].pattern));
        where +=
            " AND i.id IN (SELECT ih.issue_id FROM host_tags t JOIN issue_hosts ih "
            "ON ih.host_id = t.host_id WHERE t.tag IN (" +
            NamedList(prefix.c_str(), filter.tags[n].names, named) + ") AND t.value LIKE " +
            pattern + " ESCAPE '\\')";
    }
    return true;
}

// An issue the batch reopens, or whose ignore or snooze it ends: its new
// state and history entry. The common case, an open issue, costs nothing
// beyond the upsert's returned columns.
bool ApplyArrivals(SqliteDatabase& db, const BatchSummary& batch,
                   const std::vector<int64_t>& issueIds, std::vector<TriageState>& states,
                   std::string& error)
{
    // states, issueIds and the summary's issues run in parallel: index i means the same issue in
    // the three of them.
    for (size_t i = 0; i < states.size(); ++i) {
        TriageState& state = states[i];
        if (state.status == "open") {
            continue;
        }
        std::string action;
        std::string detail;
        // The history entry bears the time of the issue's latest event in the batch rather than
        // the current time, and an empty actor, since no user caused the change.
        const int64_t lastMs = batch.Issues()[i].lastMs;
        // The triage rules decide and alter state in place. When they return false nothing has
        // changed, so neither the issue nor its history is written.
        if (!ApplyArrival(HighestVersionOf(batch, i), lastMs, state, action, detail)) {
            continue;
        }
        auto update = Prepare(db,
                              "UPDATE issues SET status = ?2, regression = ?3, "
                              "regressed_version = ?4, until_ms = ?5, until_count = ?6 "
                              "WHERE id = ?1",
                              error);
        auto history = Prepare(db,
                               "INSERT INTO issue_history (issue_id, at_ms, actor, action, "
                               "detail) VALUES (?1, ?2, '', ?3, ?4)",
                               error);
        // Both statements run inside the caller's transaction, so a new status and its history
        // entry are stored together or not at all.
        if (update == nullptr || history == nullptr ||
            !Run(db,
                 update->Bind(1, issueIds[i])
                     .Bind(2, state.status)
                     .Bind(3, static_cast<int64_t>(state.regression ? 1 : 0))
                     .Bind(4, state.regressedInVersion)
                     .Bind(5, state.untilMs)
                     .Bind(6, state.untilCount),
                 error) ||
            !Run(db, history->Bind(1, issueIds[i]).Bind(2, lastMs).Bind(3, action).Bind(4, detail),
                 error)) {
            return false;
        }
    }
    return true;
}

// The write path. Each row is found by its key and then updated in place
// or inserted: no statement materialises a RETURNING result, and an
// update names only the columns it changes, so that an index whose column
// keeps its value is left alone. Statements are string constants, prepared
// once per connection; texts are bound in place from the batch.

constexpr char kFindHost[] =
    "SELECT id, last_ip, first_seen_ms, last_seen_ms FROM hosts WHERE host_key = ?1";
constexpr char kInsertHost[] =
    "INSERT INTO hosts (host_key, uuid, last_ip, first_seen_ms, last_seen_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr char kUpdateHostTimes[] =
    "UPDATE hosts SET first_seen_ms = ?2, last_seen_ms = ?3 WHERE id = ?1";
constexpr char kUpdateHostAddress[] =
    "UPDATE hosts SET first_seen_ms = ?2, last_seen_ms = ?3, last_ip = ?4 WHERE id = ?1";
constexpr char kFindIssue[] = "SELECT id FROM issues WHERE fingerprint = ?1";
// A new issue starts with the batch's own count and times but with no hosts. AddIssueHosts finds
// out how many there are, and AddIssueFigures then adds that number.
constexpr char kInsertIssue[] =
    "INSERT INTO issues (fingerprint, kind, app, title, first_seen_ms, last_seen_ms, "
    "event_count, host_count, status, regression, resolved_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 'open', 0, 0)";
// An issue without events takes the names of its new one; whether an event
// reopens it is the triage rules' (ApplyArrivals).
constexpr char kUpdateIssue[] =
    "UPDATE issues SET event_count = event_count + ?2, host_count = host_count + ?3, "
    "first_seen_ms = min(first_seen_ms, ?4), last_seen_ms = max(last_seen_ms, ?5), "
    "title = CASE WHEN event_count = 0 THEN ?6 ELSE title END, "
    "kind = CASE WHEN event_count = 0 THEN ?7 ELSE kind END, "
    "app = CASE WHEN event_count = 0 THEN ?8 ELSE app END "
    "WHERE id = ?1";
// What the triage rules need to know of an issue an event arrives at.
constexpr char kReadArrivalState[] =
    "SELECT status, resolved_version, until_ms, until_count, event_count FROM issues "
    "WHERE id = ?1";
// For an issue created by the same batch, whose event count is already in its row. Using
// kUpdateIssue there would count the batch's events twice.
constexpr char kAddIssueHosts[] = "UPDATE issues SET host_count = host_count + ?2 WHERE id = ?1";
constexpr char kUpdateIssueHost[] =
    "UPDATE issue_hosts SET event_count = event_count + ?3, "
    "last_seen_ms = max(last_seen_ms, ?4) WHERE issue_id = ?1 AND host_id = ?2";
constexpr char kInsertIssueHost[] =
    "INSERT INTO issue_hosts (issue_id, host_id, event_count, last_seen_ms) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr char kUpdateIssueVersion[] =
    "UPDATE issue_versions SET event_count = event_count + ?3 "
    "WHERE issue_id = ?1 AND version = ?2";
constexpr char kInsertIssueVersion[] =
    "INSERT INTO issue_versions (issue_id, version, event_count) VALUES (?1, ?2, ?3)";
constexpr char kUpdateIssueHour[] =
    "UPDATE issue_hours SET event_count = event_count + ?3 WHERE issue_id = ?1 AND hour_ms = ?2";
constexpr char kInsertIssueHour[] =
    "INSERT INTO issue_hours (issue_id, hour_ms, event_count) VALUES (?1, ?2, ?3)";
// This table is a plain set of the versions a host has used, without a count. Pruning events
// therefore leaves its rows alone, unlike those of host_kinds.
constexpr char kAddHostVersion[] =
    "INSERT INTO host_versions (host_id, version) VALUES (?1, ?2) ON CONFLICT DO NOTHING";
constexpr char kUpdateHostKind[] =
    "UPDATE host_kinds SET event_count = event_count + ?3 WHERE host_id = ?1 AND kind = ?2";
constexpr char kInsertHostKind[] =
    "INSERT INTO host_kinds (host_id, kind, event_count) VALUES (?1, ?2, ?3)";
// Content that comes again after an eviction counts as present again, because evicted_ms goes back
// to 0. The stored_ms of the first arrival stays, so a repeated file keeps its old place in the
// order in which EvictOldestBlob picks.
constexpr char kAddBlob[] =
    "INSERT INTO blobs (sha256, size, stored_ms, evicted_ms) VALUES (?1, ?2, ?3, 0) "
    "ON CONFLICT (sha256) DO UPDATE SET evicted_ms = 0";
// The 22 parameters are bound by number in InsertEvent, and a column added here shifts the numbers
// after it. The id is not listed: SQLite assigns it, and InsertEvent reads it back.
constexpr char kInsertEvent[] =
    "INSERT INTO events (received_ms, peer, kind, app, host_id, host_ip, host_uuid, "
    "client_version, has_code, code, title, fingerprint, grouping_version, issue_id, "
    "blob_sha256, blob_size, file_name, record, body_size, analysis, analysis_status, "
    "linked_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";

// Runs statement, which writes at most one row; false with what failed.
bool RunOne(SqliteDatabase& db, SqliteStatement& statement, const char* what, std::string& error)
{
    // what completes the sentence "cannot store ...", so callers pass a phrase such as "the issue"
    // or "the host's version".
    if (!statement.Run()) {
        error = std::string("cannot store ") + what + ": " + db.LastError();
        return false;
    }
    return true;
}

// Adds count to an existing row (update) or writes it (insert); inserted
// says which.
bool AddToRow(SqliteDatabase& db, SqliteStatement& update, SqliteStatement& insert,
              const char* what, bool& inserted, std::string& error)
{
    // The caller binds both statements beforehand, though the insert often does not run. A row
    // with a count of 3 and a batch with 2 gives 5 by the update alone; without a row the update
    // changes nothing and the insert writes 2.
    if (!RunOne(db, update, what, error)) {
        return false;
    }
    // The number of changed rows belongs to the last completed write of the connection, so it must
    // be read before another statement runs. Zero means that no row had this key.
    inserted = db.Changes() == 0;
    return !inserted || RunOne(db, insert, what, error);
}

// The batch's issues, created when new (their figures then added by
// AddIssueHosts and AddIssueFigures); issueIds[i] is the id of the summary's
// issue i, isNew[i] whether this batch created it.
bool FindIssues(SqliteDatabase& db, const BatchSummary& batch, SqliteRowCache* cache,
                std::vector<int64_t>& issueIds, std::vector<char>& isNew, std::string& error)
{
    // An issue's id comes from the cache, from the table or from an insert, in that order, and
    // what the last two find is put in the cache. Ids created here are cached before the
    // transaction commits; Write makes the cache forget them when it fails. Regrouping and moving
    // events pass no cache and look each fingerprint up.
    issueIds.assign(batch.Issues().size(), 0);
    isNew.assign(batch.Issues().size(), 0);
    for (size_t i = 0; i < batch.Issues().size(); ++i) {
        const BatchSummary::Issue& sum = batch.Issues()[i];
        // The cache answers 0 for a fingerprint it does not hold, so 0 cannot stand for a real
        // issue. When the cache has no answer issueIds[i] is 0 again, and the lookup below fills
        // it.
        if (cache != nullptr && (issueIds[i] = cache->IssueId(sum.first->fingerprint)) != 0) {
            continue;
        }
        {
            SqliteStatement find = db.Constant(kFindIssue);
            find.BindInPlace(1, sum.first->fingerprint);
            if (find.Step()) {
                issueIds[i] = find.Int(0);
                if (cache != nullptr) {
                    cache->SetIssueId(sum.first->fingerprint, issueIds[i]);
                }
                continue;
            }
            // A Step that gives no row means either that there is none or that the read failed;
            // ok() tells the two apart. Treating a failure as a missing row would try to create an
            // issue that may exist.
            if (!find.ok()) {
                error = "cannot find the issue: " + db.LastError();
                return false;
            }
        }
        SqliteStatement insert = db.Constant(kInsertIssue);
        insert.BindInPlace(1, sum.first->fingerprint)
            .BindInPlace(2, model::EventKindName(sum.first->kind))
            .BindInPlace(3, sum.first->app)
            .BindInPlace(4, sum.first->title)
            .Bind(5, sum.firstMs)
            .Bind(6, sum.lastMs)
            .Bind(7, sum.count);
        if (!RunOne(db, insert, "the issue", error)) {
            return false;
        }
        issueIds[i] = db.LastInsertId();
        // The mark tells AddIssueFigures not to add the count again and ReadArrivalStates that
        // there is no earlier state to read.
        isNew[i] = 1;
        if (cache != nullptr) {
            cache->SetIssueId(sum.first->fingerprint, issueIds[i]);
        }
    }
    return true;
}

// Each issue's hosts; newHosts[i]: how many of them are new to issue i.
bool AddIssueHosts(SqliteDatabase& db, const BatchSummary& batch,
                   const std::vector<int64_t>& issueIds, const std::vector<int64_t>& hostIds,
                   std::vector<int64_t>& newHosts, std::string& error)
{
    // An issue's host_count is the number of its issue_hosts rows. Each row inserted here adds one
    // to newHosts: if the batch has events of three hosts and one of them was known to the issue,
    // the result is 2. The figure must be handed to AddIssueFigures, or the count drifts from the
    // rows.
    newHosts.assign(issueIds.size(), 0);
    for (const BatchSummary::IssueHost& row : batch.IssueHosts()) {
        SqliteStatement update = db.Constant(kUpdateIssueHost);
        SqliteStatement insert = db.Constant(kInsertIssueHost);
        update.Bind(1, issueIds[row.issue])
            .Bind(2, hostIds[row.host])
            .Bind(3, row.count)
            .Bind(4, row.lastMs);
        insert.Bind(1, issueIds[row.issue])
            .Bind(2, hostIds[row.host])
            .Bind(3, row.count)
            .Bind(4, row.lastMs);
        bool inserted = false;
        if (!AddToRow(db, update, insert, "the issue's host", inserted, error)) {
            return false;
        }
        newHosts[row.issue] += inserted ? 1 : 0;
    }
    return true;
}

// One write per issue: the figures of an issue that was there, the host
// count of one the batch created (its other figures came with its row).
bool AddIssueFigures(SqliteDatabase& db, const BatchSummary& batch,
                     const std::vector<int64_t>& issueIds, const std::vector<char>& isNew,
                     const std::vector<int64_t>& newHosts, std::string& error)
{
    // Runs after AddIssueHosts, whose newHosts it needs, so that an issue's main row is written
    // once for all its figures. For an issue that was there, kUpdateIssue adds the counts, widens
    // the first and last seen times and renames it if it had no events.
    for (size_t i = 0; i < issueIds.size(); ++i) {
        if (isNew[i] != 0) {
            if (newHosts[i] == 0) {
                continue;
            }
            SqliteStatement count = db.Constant(kAddIssueHosts);
            count.Bind(1, issueIds[i]).Bind(2, newHosts[i]);
            if (!RunOne(db, count, "the issue", error)) {
                return false;
            }
            continue;
        }
        const BatchSummary::Issue& sum = batch.Issues()[i];
        SqliteStatement update = db.Constant(kUpdateIssue);
        update.Bind(1, issueIds[i])
            .Bind(2, sum.count)
            .Bind(3, newHosts[i])
            .Bind(4, sum.firstMs)
            .Bind(5, sum.lastMs)
            .BindInPlace(6, sum.first->title)
            .BindInPlace(7, model::EventKindName(sum.first->kind))
            .BindInPlace(8, sum.first->app);
        if (!RunOne(db, update, "the issue", error)) {
            return false;
        }
        // The id may come from the cache rather than from a lookup in this call. An update that
        // finds no row therefore fails the batch, instead of storing events whose issue does not
        // exist.
        if (db.Changes() != 1) {
            error = "the issue " + std::to_string(issueIds[i]) + " is gone";
            return false;
        }
    }
    return true;
}

// Each issue's events per client version and per hour.
bool AddIssueCounts(SqliteDatabase& db, const BatchSummary& batch,
                    const std::vector<int64_t>& issueIds, std::string& error)
{
    // AddToRow reports whether it inserted, but nothing depends on that here: no total counts the
    // version or hour rows.
    bool inserted = false;
    for (const BatchSummary::IssueVersion& row : batch.IssueVersions()) {
        SqliteStatement update = db.Constant(kUpdateIssueVersion);
        SqliteStatement insert = db.Constant(kInsertIssueVersion);
        update.Bind(1, issueIds[row.issue]).BindInPlace(2, row.version).Bind(3, row.count);
        insert.Bind(1, issueIds[row.issue]).BindInPlace(2, row.version).Bind(3, row.count);
        if (!AddToRow(db, update, insert, "the issue's version", inserted, error)) {
            return false;
        }
    }
    for (const BatchSummary::IssueHour& row : batch.IssueHours()) {
        SqliteStatement update = db.Constant(kUpdateIssueHour);
        SqliteStatement insert = db.Constant(kInsertIssueHour);
        update.Bind(1, issueIds[row.issue]).Bind(2, row.hourMs).Bind(3, row.count);
        insert.Bind(1, issueIds[row.issue]).Bind(2, row.hourMs).Bind(3, row.count);
        if (!AddToRow(db, update, insert, "the issue's hour", inserted, error)) {
            return false;
        }
    }
    return true;
}

// Adds the batch to its issues' figures; hostIds[h] is the id of the
// summary's host h, issueIds[i] comes back as the id of its issue i. A new
// event of a resolved issue opens it again unless the figures are being
// rebuilt.
// The triage state of each issue of the batch after its figures were added;
// a new issue is open.
bool ReadArrivalStates(SqliteDatabase& db, const std::vector<int64_t>& issueIds,
                       const std::vector<char>& isNew, std::vector<TriageState>& states,
                       std::string& error)
{
    // Must run after AddIssueFigures, because the count it reads has to include the batch's
    // events: a limit in untilCount is then judged against the total reached with this batch.
    // States of issues the batch created stay as constructed.
    states.assign(issueIds.size(), TriageState());
    for (size_t i = 0; i < issueIds.size(); ++i) {
        if (isNew[i] != 0) {
            continue;
        }
        SqliteStatement read = db.Constant(kReadArrivalState);
        read.Bind(1, issueIds[i]);
        // The row must exist, since FindIssues gave its id and AddIssueFigures has just updated
        // it. No row is therefore an error here, like a failed read.
        if (!read.Step()) {
            error = "cannot read the issue " + std::to_string(issueIds[i]) + ": " + db.LastError();
            return false;
        }
        TriageState& state = states[i];
        state.status = read.Text(0);
        state.resolvedInVersion = read.Text(1);
        state.untilMs = read.Int(2);
        state.untilCount = read.Int(3);
        state.count = read.Int(4);
    }
    return true;
}

// The steps depend on each other in this order: ids first, then the hosts per issue, which give
// the number of new hosts, then the issue's own row, the counts per version and hour, and last the
// triage rules, which read the finished totals. With rebuilding set the triage step is left out,
// because events that are merely counted again must not reopen a resolved issue. The first failure
// ends the chain; the caller rolls back.
bool AddToIssues(SqliteDatabase& db, const BatchSummary& batch, const std::vector<int64_t>& hostIds,
                 bool rebuilding, std::vector<int64_t>& issueIds, std::string& error,
                 SqliteRowCache* cache = nullptr)
{
    std::vector<char> isNew;
    std::vector<int64_t> newHosts;
    std::vector<TriageState> states;
    return FindIssues(db, batch, cache, issueIds, isNew, error) &&
           AddIssueHosts(db, batch, issueIds, hostIds, newHosts, error) &&
           AddIssueFigures(db, batch, issueIds, isNew, newHosts, error) &&
           AddIssueCounts(db, batch, issueIds, error) &&
           (rebuilding || (ReadArrivalStates(db, issueIds, isNew, states, error) &&
                           ApplyArrivals(db, batch, issueIds, states, error)));
}

using StoredHost = SqliteRowCache::Host;

// Updates a host that was there: its times, and its last IP only when the
// batch's latest event is the later and came from another address; stored
// becomes the row as it is now.
bool UpdateHost(SqliteDatabase& db, StoredHost& stored, const BatchSummary::Host& sum,
                std::string& error)
{
    // The times can only widen. The address follows the latest event and wins a tie: with 500
    // stored as the last time, an event of 400 from another address leaves the address alone,
    // while one of 500 or later replaces it.
    const int64_t firstMs = std::min(stored.firstMs, sum.firstMs);
    const int64_t lastMs = std::max(stored.lastMs, sum.latest->receivedMs);
    const bool newAddress =
        sum.latest->receivedMs >= stored.lastMs && stored.lastIp != sum.latest->hostIp;
    // Nothing to write: a batch within the known times and from the known address costs no update.
    // This relies on stored being the row as the table has it.
    if (!newAddress && firstMs == stored.firstMs && lastMs == stored.lastMs) {
        return true;
    }
    SqliteStatement update = db.Constant(newAddress ? kUpdateHostAddress : kUpdateHostTimes);
    update.Bind(1, stored.id).Bind(2, firstMs).Bind(3, lastMs);
    if (newAddress) {
        update.BindInPlace(4, sum.latest->hostIp);
    }
    if (!RunOne(db, update, "the host", error)) {
        return false;
    }
    // As for issues, stored may come from the cache, so a missing row shows here and fails the
    // batch.
    if (db.Changes() != 1) {
        error = "the host " + std::to_string(stored.id) + " is gone";
        return false;
    }
    // stored is the cache's own entry, so the change is seen by the next batch. It is made after
    // the update succeeded; if a later step fails, Write drops the cached rows together with the
    // transaction.
    stored.firstMs = firstMs;
    stored.lastMs = lastMs;
    if (newAddress) {
        stored.lastIp = sum.latest->hostIp;
    }
    return true;
}

// The host row of key; found false when there is none.
bool FindHost(SqliteDatabase& db, const BatchSummary::Host& sum, StoredHost& stored, bool& found,
              std::string& error)
{
    // found and the return value are separate answers: a host that is not there is true with found
    // false, and false is returned for a failed read alone.
    SqliteStatement find = db.Constant(kFindHost);
    find.BindInPlace(1, sum.key);
    found = find.Step();
    if (!found) {
        if (!find.ok()) {
            error = "cannot find the host: " + db.LastError();
            return false;
        }
        return true;
    }
    stored.id = find.Int(0);
    // The view refers to the statement's current row, and assign copies the text, since the
    // statement ends with this function.
    stored.lastIp.assign(find.View(1));
    stored.firstMs = find.Int(2);
    stored.lastMs = find.Int(3);
    return true;
}

// The batch's hosts, created when new (last IP and times updated);
// hostIds[h] is the id of the summary's host h.
bool UpsertHosts(SqliteDatabase& db, const BatchSummary& batch, SqliteRowCache& cache,
                 std::vector<int64_t>& hostIds, std::string& error)
{
    // A host is taken from the cache, else read from its row, else inserted. In the first two
    // cases UpdateHost widens it. The uuid is written at the insert alone; the two update
    // statements do not name it, so a host keeps the uuid it was created with.
    hostIds.assign(batch.Hosts().size(), 0);
    for (size_t h = 0; h < batch.Hosts().size(); ++h) {
        const BatchSummary::Host& sum = batch.Hosts()[h];
        StoredHost* stored = cache.FindHost(sum.key);
        if (stored == nullptr) {
            StoredHost found;
            bool there = false;
            if (!FindHost(db, sum, found, there, error)) {
                return false;
            }
            if (there) {
                // The row read from the table goes into the cache first, and UpdateHost then works
                // on the cached entry, so that cache and table change together.
                stored = &cache.AddHost(sum.key);
                *stored = std::move(found);
            }
        }
        if (stored != nullptr) {
            hostIds[h] = stored->id;
            if (!UpdateHost(db, *stored, sum, error)) {
                return false;
            }
            continue;
        }
        SqliteStatement insert = db.Constant(kInsertHost);
        insert.BindInPlace(1, sum.key)
            .BindInPlace(2, sum.latest->hostUuid)
            .BindInPlace(3, sum.latest->hostIp)
            .Bind(4, sum.firstMs)
            .Bind(5, sum.latest->receivedMs);
        if (!RunOne(db, insert, "the host", error)) {
            return false;
        }
        hostIds[h] = db.LastInsertId();
        // The entry must equal the row just inserted, because UpdateHost compares the next batch
        // with it to decide whether a write is needed.
        StoredHost& added = cache.AddHost(sum.key);
        added.id = hostIds[h];
        added.firstMs = sum.firstMs;
        added.lastMs = sum.latest->receivedMs;
        added.lastIp = sum.latest->hostIp;
    }
    return true;
}

// The client versions and the events per kind of the batch's hosts.
bool AddHostCounts(SqliteDatabase& db, const BatchSummary& batch,
                   const std::vector<int64_t>& hostIds, std::string& error)
{
    // Versions are added to a set, kinds are counted. Just the kinds have to be taken back when
    // events are removed, which SubtractFromHosts does.
    for (const BatchSummary::HostVersion& row : batch.HostVersions()) {
        SqliteStatement version = db.Constant(kAddHostVersion);
        version.Bind(1, hostIds[row.host]).BindInPlace(2, row.version);
        if (!RunOne(db, version, "the host's version", error)) {
            return false;
        }
    }
    bool inserted = false;
    for (const BatchSummary::HostKind& row : batch.HostKinds()) {
        SqliteStatement update = db.Constant(kUpdateHostKind);
        SqliteStatement insert = db.Constant(kInsertHostKind);
        const std::string_view kind = model::EventKindName(row.kind);
        update.Bind(1, hostIds[row.host]).BindInPlace(2, kind).Bind(3, row.count);
        insert.Bind(1, hostIds[row.host]).BindInPlace(2, kind).Bind(3, row.count);
        if (!AddToRow(db, update, insert, "the host's kinds", inserted, error)) {
            return false;
        }
    }
    return true;
}

// The hosts' tags: a later description replaces an earlier one.
bool AddHostTags(SqliteDatabase& db, const BatchSummary& batch, const std::vector<int64_t>& hostIds,
                 std::string& error)
{
    // Batches can arrive out of order. The WHERE of the upsert leaves the stored value alone when
    // the incoming one is older: with seen_ms 300 stored, a value seen at 200 changes nothing, and
    // one seen at 300 or later replaces it.
    for (const BatchSummary::HostTag& row : batch.HostTags()) {
        auto tag = Prepare(db,
                           "INSERT INTO host_tags (host_id, tag, value, seen_ms) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (host_id, tag) DO UPDATE SET "
                           "value = excluded.value, seen_ms = excluded.seen_ms "
                           "WHERE excluded.seen_ms >= seen_ms",
                           error);
        if (tag == nullptr || !Run(db,
                                   tag->Bind(1, hostIds[row.host])
                                       .Bind(2, row.tag)
                                       .Bind(3, row.value)
                                       .Bind(4, row.seenMs),
                                   error)) {
            return false;
        }
    }
    return true;
}

// The content files the batch names; each was (re)written before its
// event came, so it is there.
bool AddBlobs(SqliteDatabase& db, const BatchSummary& batch, std::string& error)
{
    // The summary's event for a content file supplies its size and its time. A file known already
    // keeps both; its row is merely marked as present again.
    for (const BatchSummary::Blob& row : batch.Blobs()) {
        SqliteStatement blob = db.Constant(kAddBlob);
        blob.BindInPlace(1, row.first->blobSha256)
            .Bind(2, row.first->blobSize)
            .Bind(3, row.first->receivedMs);
        if (!RunOne(db, blob, "the content file", error)) {
            return false;
        }
    }
    return true;
}

// event.issueId must be set before the call, and event.id is set by it. The host is passed apart
// because an event carries its address and uuid but not the id of its row.
bool InsertEvent(SqliteDatabase& db, model::Event& event, int64_t hostId, std::string& error)
{
    SqliteStatement insert = db.Constant(kInsertEvent);
    insert.Bind(1, event.receivedMs)
        .BindInPlace(2, event.peer)
        .BindInPlace(3, model::EventKindName(event.kind))
        .BindInPlace(4, event.app)
        .Bind(5, hostId)
        .BindInPlace(6, event.hostIp)
        .BindInPlace(7, event.hostUuid)
        .BindInPlace(8, event.clientVersion)
        .Bind(9, static_cast<int64_t>(event.hasCode ? 1 : 0))
        .Bind(10, event.code)
        .BindInPlace(11, event.title)
        .BindInPlace(12, event.fingerprint)
        .Bind(13, static_cast<int64_t>(event.groupingVersion))
        .Bind(14, event.issueId)
        .BindInPlace(15, event.blobSha256)
        .Bind(16, event.blobSize)
        .BindInPlace(17, event.fileName)
        .BindInPlace(18, event.record)
        .Bind(19, event.bodySize)
        .BindInPlace(20, event.analysis)
        .BindInPlace(21, event.analysisStatus)
        .Bind(22, event.linkedEventId);
    if (!insert.Run()) {
        error = "cannot store the event: " + db.LastError();
        return false;
    }
    // The id must be read before the next insert on this connection. Write sets it back to 0 if
    // the batch fails later, so that callers do not keep an id that was rolled back.
    event.id = db.LastInsertId();
    return true;
}

// A table of counts per pair of keys, whose rows go when they reach zero.
struct CountTable {
    // The three names are joined into the SQL text as they are, so they must be constants of this
    // code; the values of the keys are bound as parameters.
    const char* name;
    const char* firstKey;
    const char* secondKey;
};

// Takes count from the row (first, second) of table.
template <typename SecondKey>
bool ApplyDecrement(SqliteDatabase& db, const CountTable& table, int64_t first,
                    const SecondKey& second, int64_t count, std::string& error)
{
    // Both statements number the keys ?2 and ?3, so one condition serves the two, with ?1 free for
    // the count in the update and for zero in the delete.
    const std::string where =
        std::string(table.firstKey) + " = ?2 AND " + table.secondKey + " = ?3";
    auto statement = Prepare(
        db,
        std::string("UPDATE ") + table.name + " SET event_count = event_count - ?1 WHERE " + where,
        error);
    if (statement == nullptr ||
        !Run(db, statement->Bind(1, count).Bind(2, first).Bind(3, second), error)) {
        return false;
    }
    // With 5 events in the row, taking 2 leaves 3 and the delete matches nothing; taking 5 leaves
    // 0 and the row goes. Rows at zero must not stay, because SubtractFromIssues counts the
    // issue_hosts rows to get an issue's hosts. A missing row makes both statements succeed
    // without effect.
    statement.reset();
    auto cleanup = Prepare(
        db, std::string("DELETE FROM ") + table.name + " WHERE event_count <= ?1 AND " + where,
        error);
    return cleanup != nullptr &&
           Run(db, cleanup->Bind(1, int64_t{0}).Bind(2, first).Bind(3, second), error);
}

// Takes the batch's events out of their issues' figures (an issue id of 0:
// an event of no issue); an issue left without events is removed, the
// others get their first and last seen anew from the events they keep.
bool SubtractFromIssues(SqliteDatabase& db, const BatchSummary& gone,
                        const std::vector<int64_t>& issueIds, const std::vector<int64_t>& hostIds,
                        std::string& error)
{
    // The events must have left the issue before this runs, deleted as in DeleteEvents or detached
    // as in MoveToIssue. Otherwise the first and last seen times below would still include them.
    for (const BatchSummary::IssueHost& row : gone.IssueHosts()) {
        if (issueIds[row.issue] != 0 &&
            !ApplyDecrement(db, {"issue_hosts", "issue_id", "host_id"}, issueIds[row.issue],
                            hostIds[row.host], row.count, error)) {
            return false;
        }
    }
    for (const BatchSummary::IssueVersion& row : gone.IssueVersions()) {
        if (issueIds[row.issue] != 0 &&
            !ApplyDecrement(db, {"issue_versions", "issue_id", "version"}, issueIds[row.issue],
                            row.version, row.count, error)) {
            return false;
        }
    }
    for (const BatchSummary::IssueHour& row : gone.IssueHours()) {
        if (issueIds[row.issue] != 0 &&
            !ApplyDecrement(db, {"issue_hours", "issue_id", "hour_ms"}, issueIds[row.issue],
                            row.hourMs, row.count, error)) {
            return false;
        }
    }
    for (size_t issue = 0; issue < gone.Issues().size(); ++issue) {
        const int64_t id = issueIds[issue];
        if (id == 0) {
            continue;
        }
        // The host count is taken from issue_hosts, which the loops above have already reduced, so
        // the issue's row has to come after them. When no event is left, MIN and MAX give null,
        // and coalesce keeps the old times until the row is deleted just below.
        auto update =
            Prepare(db,
                    "UPDATE issues SET event_count = event_count - ?1, "
                    "host_count = (SELECT COUNT(*) FROM issue_hosts WHERE issue_id = ?2), "
                    "first_seen_ms = coalesce((SELECT MIN(received_ms) FROM events "
                    "WHERE issue_id = ?2), first_seen_ms), "
                    "last_seen_ms = coalesce((SELECT MAX(received_ms) FROM events "
                    "WHERE issue_id = ?2), last_seen_ms) WHERE id = ?2",
                    error);
        if (update == nullptr ||
            !Run(db, update->Bind(1, gone.Issues()[issue].count).Bind(2, id), error)) {
            return false;
        }
        update.reset();
        // The delete names the issue in any case and leaves it to the count whether the row goes.
        // Its host, version and hour rows went as their own counts reached zero.
        auto remove = Prepare(db, "DELETE FROM issues WHERE id = ?1 AND event_count <= 0", error);
        if (remove == nullptr || !Run(db, remove->Bind(1, id), error)) {
            return false;
        }
    }
    return true;
}

// Takes the batch's events out of their hosts' counts per kind.
bool SubtractFromHosts(SqliteDatabase& db, const BatchSummary& gone,
                       const std::vector<int64_t>& hostIds, std::string& error)
{
    // A host's row and its known versions stay even when its last event is gone, so a host remains
    // listed with no counts.
    for (const BatchSummary::HostKind& row : gone.HostKinds()) {
        if (!ApplyDecrement(db, {"host_kinds", "host_id", "kind"}, hostIds[row.host],
                            model::EventKindName(row.kind), row.count, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A reader connection for the length of one query.

namespace {

// Opens the writer's connection: a fresh file with incremental vacuum, WAL
// mode, the writer's pragmas. Nothing is written to a store that is there
// already, so that the commands open it on a full disk too (to read it, or
// to prune it).
bool OpenWriter(SqliteDatabase& db, const std::string& databasePath, std::string& error)
{
    // The database holds the agents' records: readable by the server's user only.
    const mode_t previous = ::umask(077);
    // The umask belongs to the whole process, so it is narrowed just for the open that may create
    // the file, and put back before the result is looked at. With 077 a new file gets no rights
    // for group or others.
    const bool opened = db.Open(databasePath, error);
    ::umask(previous);
    if (!opened) {
        return false;
    }
    // A file without pages has not been written yet. The count is read before the journal mode is
    // set, since switching to WAL writes the first page and the choice of auto_vacuum would come
    // too late. Compact depends on that choice.
    int64_t pages = 0;
    {
        auto count = db.Prepare("PRAGMA page_count");
        if (count == nullptr || !count->Step()) {
            error = "cannot use " + databasePath + ": " + db.LastError();
            return false;
        }
        pages = count->Int(0);
    }
    // A fresh file: free pages go back to the file system after pruning.
    // This can only be chosen before the file's first page is written.
    if (pages == 0 && !db.Execute("PRAGMA auto_vacuum=INCREMENTAL", error)) {
        error = "cannot use " + databasePath + ": " + error;
        return false;
    }
    std::string journalMode;
    {
        auto mode = db.Prepare("PRAGMA journal_mode=WAL");
        if (mode == nullptr || !mode->Step()) {
            error = "cannot use " + databasePath + ": " + db.LastError();
            return false;
        }
        journalMode = mode->Text(0);
    }
    if (journalMode != "wal") {
        error = "cannot put " + databasePath + " in WAL mode (it is in " + journalMode + " mode)";
        return false;
    }
    // The writer's cache holds the indexes that every batch touches; its
    // commits leave checkpoints to the checkpointer.
    if (!SetPragmas(db, error) ||
        !db.Execute("PRAGMA cache_size=-262144; PRAGMA wal_autocheckpoint=0", error)) {
        error = "cannot use " + databasePath + ": " + error;
        return false;
    }
    return true;
}

}  // namespace

// The thread is started last: it opens the database by path and must find it migrated, and a store
// that fails earlier is destroyed without a thread to stop. Returns null with the reason in error
// when one of the three steps fails.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& databasePath,
                                               const std::string& blobDirectory, std::string& error)
{
    std::unique_ptr<SqliteStore> store(new SqliteStore());
    store->m_path = databasePath;
    if (!store->m_blobs.Open(blobDirectory, error) ||
        !OpenWriter(store->m_writer, databasePath, error) ||
        !MigrateSqlite(store->m_writer, databasePath, error)) {
        return nullptr;
    }
    // The thread keeps a plain pointer to the store. That holds because the object does not move
    // when the unique_ptr does, and because the destructor joins the thread before the members go.
    SqliteStore* self = store.get();
    store->m_checkpointer = std::thread([self] { self->CheckpointLoop(); });
    return store;
}

// Joining before the members are destroyed matters, as the loop uses the mutex, the condition
// variable and the path. After a failed Open the thread is not joinable and that part is skipped.
SqliteStore::~SqliteStore()
{
    if (m_logFd >= 0) {
        ::close(m_logFd);
    }
    if (m_checkpointer.joinable()) {
        {
            // The flag is set under the mutex the loop holds when it tests it. Otherwise the
            // notification could fall between the test and the wait, and the loop would sleep out
            // its interval first.
            std::lock_guard<std::mutex> lock(m_checkpointMutex);
            m_stopping = true;
        }
        m_checkpointWake.notify_one();
        m_checkpointer.join();
    }
}

// Works on a connection of its own, so that copying the log takes neither m_writeMutex nor the
// writer's connection. Each round makes a passive checkpoint, which copies what it can without
// waiting for others. If the log is still long it asks for a restart, after which the next writer
// begins the log from its start. At a page size of 4096 bytes, 16384 frames are 64 MiB of pages.
void SqliteStore::CheckpointLoop()
{
    // A log past this many frames is copied with writers held back for a
    // moment, so that it cannot grow without bound under constant load.
    constexpr int kMaxLogFrames = 16384;
    SqliteDatabase db;
    std::string error;
    if (!db.Open(m_path, error) || !SetPragmas(db, error)) {
        return;
    }
    // A reader in the way makes a restart give up at once rather than hold
    // the writer back.
    ::sqlite3_busy_timeout(db.handle(), 100);
    // The mutex is held just for looking at m_stopping and waiting. It is released during the
    // checkpoints, so that the destructor can set the flag while one is running.
    std::unique_lock<std::mutex> lock(m_checkpointMutex);
    while (!m_stopping) {
        // Waits 200 ms between rounds, or less when the destructor wakes it. The predicate keeps a
        // stray wake-up from cutting the wait short.
        m_checkpointWake.wait_for(lock, std::chrono::milliseconds(200),
                                  [this] { return m_stopping; });
        lock.unlock();
        // The count stays at 0 or is set to -1 when the checkpoint could not run, and neither
        // exceeds the limit, so a failed round does not lead to a restart; the next round tries
        // again.
        int logFrames = 0;
        int copied = 0;
        ::sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames,
                                    &copied);
        if (logFrames > kMaxLogFrames) {
            ::sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                        nullptr);
        }
        lock.lock();
    }
    // One last pass after the stop copies what the final commits left in the log. What a reader
    // prevents from being copied stays in the log, where SQLite finds it at the next open.
    lock.unlock();
    ::sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Takes the connection given back last, or opens a new one. Opening happens outside the mutex, so
// a slow open does not hold up readers that could take an idle connection. ReaderLease pairs this
// call with GiveBack. Returns null with error set if the database cannot be opened.
std::unique_ptr<SqliteDatabase> SqliteStore::TakeReader(std::string& error)
{
    {
        std::lock_guard<std::mutex> lock(m_readersMutex);
        if (!m_readers.empty()) {
            std::unique_ptr<SqliteDatabase> db = std::move(m_readers.back());
            m_readers.pop_back();
            return db;
        }
    }
    auto db = std::make_unique<SqliteDatabase>();
    // query_only makes SQLite refuse writes on this connection, so changes to the data cannot
    // bypass the writer's mutex through a pooled reader.
    if (!db->Open(m_path, error) || !SetPragmas(*db, error) ||
        !db->Execute("PRAGMA query_only=1", error)) {
        return nullptr;
    }
    return db;
}

void SqliteStore::GiveBack(std::unique_ptr<SqliteDatabase> db)
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    // A few idle connections are kept; more are closed.
    if (m_readers.size() < 16) {
        // A connection that is not stored here is closed when db goes out of scope. Sixteen bounds
        // the idle ones; the number in use at once is not limited here.
        m_readers.push_back(std::move(db));
    }
}

// The writer's connection stands at synchronous=FULL outside AppendUnsynced, so kStored from here
// means that the batch is on disk.
StoreStatus SqliteStore::Append(std::vector<model::Event>& events, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return Write(events, error);
}

// For callers that store several batches and sync them together: kStored means committed and
// visible to readers but not yet durable, and the caller must have SyncAppended succeed before it
// tells anyone the events are kept. SQLite refuses to change synchronous inside a transaction, so
// both switches stand outside the one in Write.
StoreStatus SqliteStore::AppendUnsynced(std::vector<model::Event>& events, std::string& error)
{
    const auto cannotWrite = [&](const std::string& why) {
        error = why;
        return StoreStatus::kUnavailable;
    };
    // Nothing is written that no sync could make durable.
    const std::string failure = SyncFailure();
    // After a failed sync the unsynced path stays closed, because SyncAppended would refuse to
    // confirm the batch anyway.
    if (!failure.empty()) {
        return cannotWrite(failure);
    }
    std::lock_guard<std::mutex> lock(m_writeMutex);
    const auto setSynchronous = [&](const char* pragma) {
        auto statement = m_writer.Prepare(pragma);
        return statement != nullptr && statement->Run();
    };
    // NORMAL: in WAL mode the commit writes the log but does not sync it;
    // every other write of this connection stays FULL.
    if (!setSynchronous("PRAGMA synchronous=NORMAL")) {
        return cannotWrite("cannot defer the sync: " + m_writer.LastError());
    }
    // The result is held back until the connection is at FULL again, whether the write succeeded
    // or not. The mutex is kept throughout, so no other write can run while commits are unsynced.
    const StoreStatus written = Write(events, error);
    if (!setSynchronous("PRAGMA synchronous=FULL")) {
        // A connection left unsynced would acknowledge other writes early.
        const std::string why = "cannot restore synchronous commits: " + m_writer.LastError();
        // The failure is remembered, so later calls of AppendUnsynced and SyncAppended are refused
        // too. This call answers kUnavailable whatever Write returned.
        FailSyncs(why);
        return cannotWrite(why);
    }
    return written;
}

// Makes durable what AppendUnsynced committed before this call. It takes m_logMutex instead of
// m_writeMutex, so other batches can be written while the disk works, and one sync covers the log
// writes of all batches committed before it began.
bool SqliteStore::SyncAppended(std::string& error)
{
    error = SyncFailure();
    if (!error.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_logMutex);
    const std::string logPath = m_path + "-wal";
    // The log is opened at the first sync and the descriptor is kept until the store is destroyed.
    // A failure to open it is returned but not remembered, so the next call tries again.
    if (m_logFd < 0) {
        m_logFd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_logFd < 0) {
            error = "cannot open the write-ahead log " + logPath + ": " + std::strerror(errno);
            return false;
        }
    }
    // The file the writer appends to must be the one synced.
    struct stat opened {};
    struct stat named {};
    if (::fstat(m_logFd, &opened) != 0 || ::stat(logPath.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        error = "the write-ahead log " + logPath +
                " was replaced under the server; restart it to go on";
        FailSyncs(error);
        return false;
    }
    // A failed sync cannot simply be repeated: the kernel may have dropped the unwritten pages or
    // marked them clean, and a second call could then succeed although data was lost. FailSyncs
    // therefore refuses later attempts, as the message about a restart says.
    if (::fdatasync(m_logFd) != 0) {
        error = "cannot sync the write-ahead log " + logPath + ": " + std::strerror(errno) +
                "; restart the server once the disk is sound";
        FailSyncs(error);
        return false;
    }
    return true;
}

// An empty text means that no sync has failed. A copy is returned, as the text may be set by
// another thread once the mutex is released.
std::string SqliteStore::SyncFailure()
{
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_syncFailure;
}

// The first reason is kept, since later failures tend to follow from it. Nothing in the store
// clears it again, so the refusal lasts for the life of this object.
void SqliteStore::FailSyncs(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_failureMutex);
    if (m_syncFailure.empty()) {
        m_syncFailure = why;
    }
}

// The caller holds m_writeMutex. The batch is stored whole or not at all; on failure the ids
// written into events are set back to 0, although fingerprints already redirected by
// RedirectMerged stay redirected.
StoreStatus SqliteStore::Write(std::vector<model::Event>& events, std::string& error)
{
    const auto fail = [&](const std::string& why) {
        // Asked first, while the connection still holds the failure of the statement. It separates
        // a store that cannot write at present (kUnavailable) from a batch that was turned down
        // (kRefused).
        const StoreStatus status =
            m_writer.LastWasStoreWide() ? StoreStatus::kUnavailable : StoreStatus::kRefused;
        // Rows it made and ids it was given are rolled back.
        m_rowCache.Forget();
        error = why;
        for (model::Event& event : events) {
            event.id = 0;
            event.issueId = 0;
        }
        return status;
    };
    // Declared after fail and before any write, so each early return below leaves the transaction
    // uncommitted and the changes made so far are undone with it.
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        return fail("cannot begin a transaction: " + m_writer.LastError());
    }
    // Comes before the summary, which groups events by fingerprint. Redirected later, the events
    // of a merged issue would be counted under the old fingerprint and create that issue again.
    if (!RedirectMerged(events, error)) {
        return fail(error);
    }
    // UpsertHosts is the first to look rows up in the cache, so the check must precede it. Settle
    // follows a successful commit, and the failure path uses Forget instead.
    m_rowCache.Check(m_writer.handle());
    const BatchSummary batch(events);
    std::vector<int64_t> hostIds;
    std::vector<int64_t> issueIds;
    if (!UpsertHosts(m_writer, batch, m_rowCache, hostIds, error) ||
        !AddHostCounts(m_writer, batch, hostIds, error) ||
        !AddHostTags(m_writer, batch, hostIds, error) ||
        !AddToIssues(m_writer, batch, hostIds, false, issueIds, error, &m_rowCache) ||
        !AddBlobs(m_writer, batch, error)) {
        return fail(error);
    }
    // The events go in after their hosts and issues, because their rows carry both ids. IssueOf
    // and HostOf turn the position of an event in the batch into the index of its issue and host
    // in the summary.
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].issueId = issueIds[batch.IssueOf(i)];
        if (!InsertEvent(m_writer, events[i], hostIds[batch.HostOf(i)], error)) {
            return fail(error);
        }
    }
    // The alerts the batch fires, kept if and only if the batch is.
    AlertPlanner* planner = m_planner;
    SqliteAlertTransaction alerts(m_writer);
    // The planner sees the events with their ids and issue ids, which is why it runs after the
    // inserts. It writes through the same connection and so inside this transaction. Without a
    // planner no alerts are planned.
    if (planner != nullptr && !planner->Plan(events, alerts, error)) {
        return fail(error);
    }
    if (!transaction.Commit(error)) {
        return fail("cannot commit: " + error);
    }
    m_rowCache.Settle(m_writer.handle());
    return StoreStatus::kStored;
}

// Builds one statement from the filter, with the page's rows and the total for all pages, and
// binds the values by name. The filter's times and texts stay out of the SQL; the sort key, which
// cannot be a parameter, comes from the fixed table below.
bool SqliteStore::ListIssues(const IssueFilter& filter, IssuePage& page, std::string& error)
{
    static const std::map<std::string, std::string> kSortKeys = {
        {"last_seen", "i.last_seen_ms"},
        {"first_seen", "i.first_seen_ms"},
        {"count", "i.event_count"},
        {"hosts", "i.host_count"},
        // bm25 is smaller for a better match.
        {"relevance", "-f.score"},
    };
    // The table doubles as the list of permitted sorts: a name that is not in it is refused and
    // does not reach the SQL text. The score is negated so that descending order puts the best
    // match first, as for the other keys.
    const auto sort = kSortKeys.find(filter.sort);
    if (sort == kSortKeys.end()) {
        error = "unknown sort \"" + filter.sort + "\"";
        return false;
    }
    // The score comes from the join with the full-text matches, which the statement contains just
    // when there are words. Without them the column f.score would not exist.
    if (filter.sort == "relevance" && filter.words.empty()) {
        error = "sort relevance needs words to rank by";
        return false;
    }
    // The bounds are compared in code, not in SQL: the stored versions are read, those within the
    // bounds are kept, and the statement then lists them by name. This read uses a reader of its
    // own, which is given back before the one below is taken.
    std::vector<std::string> versions;
    if (!filter.versionBounds.empty()) {
        if (!ListClientVersions(versions, error)) {
            return false;
        }
        versions = VersionsWithin(versions, filter.versionBounds);
    }
    std::string where;
    NamedValues named;
    if (!IssueConditions(filter, versions, where, named, error)) {
        return false;
    }
    const bool ranged = filter.sinceMs != 0 || filter.untilMs != 0;
    // A range's count is the issue's hourly rows in it, probed by the
    // primary key: for the page's rows alone, or for every candidate when
    // sorting by it (at 10,000 issues eight times faster than one grouped
    // pass over the range's rows through the hour index).
    const std::string inRange =
        "(SELECT coalesce(SUM(event_count), 0) FROM issue_hours "
        "WHERE issue_id = i.id AND hour_ms >= :since_hour "
        "AND hour_ms < :until_hour)";
    // There are three cases. Without a range both texts stay at the issue's own count. With a
    // range and the sort count, the range's sum is the key, and the outer query reuses it as
    // page.k. With a range and another sort, the sum is computed in the outer query, for the rows
    // of the page alone.
    std::string key = sort->second;
    std::string rangeCount = "i.event_count";
    if (ranged && filter.sort == "count") {
        key = inRange;
        rangeCount = "page.k";
    } else if (ranged) {
        rangeCount = inRange;
    }
    const std::string direction = filter.descending ? " DESC" : " ASC";
    // The page's ids first, from the indexes (and the range's counts when
    // sorting by them), then the figures of those rows alone; the total is
    // counted apart. One statement, so that both see the same snapshot, and
    // one row with the total even for a page past the end.
    // With words, the full-text index's matches and their scores, found
    // once and joined: a probe of the index per issue would run the search
    // again for each.
    const bool searching = !filter.words.empty();
    const std::string found =
        searching ? "found(id, score) AS MATERIALIZED (SELECT rowid, bm25(issue_search) FROM "
                    "issue_search WHERE issue_search MATCH :match), "
                  : "";
    const std::string from = searching ? "found f JOIN issues i ON i.id = f.id" : "issues i";
    // The outer query repeats the ORDER BY because a join does not promise to keep the order of
    // page. The id breaks ties, so that issues with equal keys keep the same order from one page
    // to the next. The two added columns come after those of kIssueColumns.
    const std::string sql =
        "WITH " + found + "total(n) AS (SELECT COUNT(*) FROM " + from + " WHERE " + where +
        "), page(id, k) AS (SELECT i.id, " + key + " AS k FROM " + from + " WHERE " + where +
        " ORDER BY k" + direction + ", i.id DESC LIMIT :limit OFFSET :offset) SELECT " +
        kIssueColumns + ", " + rangeCount +
        ", total.n FROM total LEFT JOIN page ON 1 LEFT JOIN issues i ON i.id = page.id "
        "ORDER BY page.k" +
        direction + ", page.id DESC";

    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(lease.db(), sql, error);
    if (query == nullptr) {
        return false;
    }
    // Named parameters: the same value may appear several times.
    const auto bindNamed = [&](const char* name, auto value) {
        // The index is 0 for a name the statement does not contain, so the values below can be
        // offered without asking again which conditions were added. value is a copy that ends with
        // this call, which is why it is bound with Bind and not in place.
        const int index = query->ParameterIndex(name);
        if (index > 0) {
            query->Bind(index, value);
        }
    };
    // The hourly rows are known by the start of their hour, so the lower end is rounded down and
    // the upper end is not. A range from 10:20 to 12:10 adds up the rows of 10, 11 and 12 o'clock,
    // and may thus count events shortly outside it. Without an upper end the largest integer
    // stands in.
    bindNamed(":since_hour", FloorTo(filter.sinceMs, kHourMs));
    bindNamed(":until_hour",
              filter.untilMs != 0 ? filter.untilMs : std::numeric_limits<int64_t>::max());
    bindNamed(":since", filter.sinceMs);
    bindNamed(":until", filter.untilMs);
    bindNamed(":kind", filter.kind);
    bindNamed(":app", filter.app);
    bindNamed(":status", filter.status);
    bindNamed(":text", LikePattern(filter.text));
    bindNamed(":host", filter.host);
    bindNamed(":app_pattern", GlobPattern(filter.appPattern));
    bindNamed(":first_from", filter.firstSeenFromMs);
    bindNamed(":first_before", filter.firstSeenBeforeMs);
    bindNamed(":last_from", filter.lastSeenFromMs);
    bindNamed(":last_before", filter.lastSeenBeforeMs);
    bindNamed(":match", MatchExpression(filter.words));
    // The pairs that NamedList and the tag filters collected; their names occur in the statement
    // by construction.
    for (const auto& [name, value] : named) {
        bindNamed(name.c_str(), value);
    }
    bindNamed(":limit", Bounded(filter.limit));
    bindNamed(":offset", static_cast<int64_t>(std::max(0, filter.offset)));

    page.issues.clear();
    page.total = 0;
    while (query->Step()) {
        // The issue's columns are 0 to 16, the range's count is 17 and the total 18. The total
        // stands in each row, so it is known even when the page has no issues.
        page.total = query->Int(kIssueColumnCount + 1);
        if (query->IsNull(0)) {
            continue;  // the total's row of an empty page
        }
        IssueRow row;
        ReadIssue(*query, row);
        row.rangeCount = query->Int(kIssueColumnCount);
        page.issues.push_back(std::move(row));
    }
    if (!query->ok()) {
        error = "cannot list issues: " + lease.db().LastError();
        return false;
    }
    return true;
}

// An id that does not exist is reported as false with "no issue", like a failed read but with
// another text. The columns need the alias i.
bool SqliteStore::GetIssue(int64_t id, IssueRow& issue, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query =
        Prepare(lease.db(),
                "SELECT " + std::string(kIssueColumns) + " FROM issues i WHERE i.id = ?1", error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, id);
    if (!query->Step()) {
        error = query->ok() ? "no issue " + std::to_string(id) : lease.db().LastError();
        return false;
    }
    ReadIssue(*query, issue);
    return true;
}

// Returns for each id one count per day, oldest first, with the current day last. Days are cut at
// FloorTo with kDayMs, which knows no time zone. An id without events gets zeros, and with days at
// 0 or below the result is empty and still a success.
bool SqliteStore::DailyTrend(const std::vector<int64_t>& ids, int days, int64_t nowMs,
                             std::map<int64_t, std::vector<int64_t>>& trend, std::string& error)
{
    trend.clear();
    if (days <= 0) {
        return true;
    }
    // For 7 days the window starts six days before the start of the current day, so that the
    // current, unfinished day is the seventh.
    const int64_t firstDay = FloorTo(nowMs, kDayMs) - static_cast<int64_t>(days - 1) * kDayMs;
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    for (const int64_t id : ids) {
        std::vector<int64_t>& counts = trend[id];
        // Assigning instead of appending also makes an id that occurs twice in ids start from
        // zeros again, so its counts are not doubled.
        counts.assign(static_cast<size_t>(days), 0);
        auto query = Prepare(lease.db(),
                             "SELECT hour_ms, event_count FROM issue_hours WHERE issue_id = ?1 "
                             "AND hour_ms >= ?2 AND hour_ms < ?3",
                             error);
        if (query == nullptr) {
            return false;
        }
        query->Bind(1, id).Bind(2, firstDay).Bind(3, firstDay + days * kDayMs);
        while (query->Step()) {
            // The query's limits keep the hour within the window, so the index runs from 0 to days
            // - 1 and needs no further check. An hour 26 hours after firstDay falls into index 1.
            const int64_t day = (query->Int(0) - firstDay) / kDayMs;
            counts[static_cast<size_t>(day)] += query->Int(1);
        }
        if (!query->ok()) {
            error = lease.db().LastError();
            return false;
        }
    }
    return true;
}

// An issueId of 0 counts the events of all issues. Buckets without events are missing from the
// result, not present with zero, so a caller drawing an axis has to fill the gaps itself.
bool SqliteStore::Counts(int64_t issueId, const std::string& bucket, int64_t sinceMs,
                         int64_t untilMs, std::vector<Bucket>& buckets, std::string& error)
{
    buckets.clear();
    int64_t unit = 0;
    if (bucket == "hour") {
        unit = kHourMs;
    } else if (bucket == "day") {
        unit = kDayMs;
    } else {
        error = "unknown bucket \"" + bucket + "\" (hour or day)";
        return false;
    }
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    // The start of a bucket is the hour less its remainder: with the day as unit, an hour 26 hours
    // after zero falls into the bucket at 24 hours. With the hour as unit each row stands for
    // itself.
    std::string sql =
        "SELECT hour_ms - (hour_ms % ?1) AS start, SUM(event_count) FROM issue_hours "
        "WHERE hour_ms >= ?2 AND hour_ms < ?3";
    if (issueId != 0) {
        sql += " AND issue_id = ?4";
    }
    sql += " GROUP BY start ORDER BY start";
    auto query = Prepare(lease.db(), sql, error);
    if (query == nullptr) {
        return false;
    }
    // The lower end is rounded down to the hour, not to the bucket. For since at 10:20 and buckets
    // of a day, the first bucket starts at midnight but holds the counts from 10:00 on.
    query->Bind(1, unit)
        .Bind(2, FloorTo(sinceMs, kHourMs))
        .Bind(3, untilMs != 0 ? untilMs : std::numeric_limits<int64_t>::max());
    if (issueId != 0) {
        query->Bind(4, issueId);
    }
    while (query->Step()) {
        buckets.push_back({query->Int(0), query->Int(1)});
    }
    if (!query->ok()) {
        error = lease.db().LastError();
        return false;
    }
    return true;
}

// Events carry no tags of their own, so each host's events of this issue count for the tags the
// host has now. If two hosts with the same value of a tag sent 3 and 2 events, that value counts
// 5. Client versions are joined in as a tag named version.
bool SqliteStore::IssueTagCounts(int64_t issueId, std::vector<TagCount>& counts, std::string& error)
{
    counts.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(lease.db(),
                         "SELECT tag, value, n FROM (SELECT t.tag AS tag, t.value AS value, "
                         "SUM(ih.event_count) AS n FROM issue_hosts ih JOIN host_tags t "
                         "ON t.host_id = ih.host_id WHERE ih.issue_id = ?1 GROUP BY t.tag, t.value "
                         "UNION ALL SELECT 'version', version, event_count FROM issue_versions "
                         "WHERE issue_id = ?1) ORDER BY tag, n DESC, value",
                         error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, issueId);
    while (query->Step()) {
        counts.push_back({query->Text(0), query->Text(1), query->Int(2)});
    }
    if (!query->ok()) {
        error = "cannot count the issue's tags: " + lease.db().LastError();
        return false;
    }
    return true;
}

// The order is that of plain text, in which 1.10 comes before 1.9. Versions disappear from the
// list when the last issue_versions row naming them does.
bool SqliteStore::ListClientVersions(std::vector<std::string>& versions, std::string& error)
{
    versions.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query =
        Prepare(lease.db(), "SELECT DISTINCT version FROM issue_versions ORDER BY version", error);
    if (query == nullptr) {
        return false;
    }
    while (query->Step()) {
        versions.push_back(query->Text(0));
    }
    if (!query->ok()) {
        error = "cannot list client versions: " + lease.db().LastError();
        return false;
    }
    return true;
}

// Returns the hosts with the most events first and then the issue's client versions, from two
// queries on one reader. An unknown issue gives two empty lists and no error.
bool SqliteStore::IssueHosts(int64_t issueId, std::vector<std::pair<std::string, int64_t>>& hosts,
                             std::vector<std::string>& versions, std::string& error)
{
    hosts.clear();
    versions.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(lease.db(),
                         "SELECT hosts.host_key, issue_hosts.event_count FROM issue_hosts "
                         "JOIN hosts ON hosts.id = issue_hosts.host_id WHERE issue_id = ?1 "
                         "ORDER BY issue_hosts.event_count DESC, hosts.host_key",
                         error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, issueId);
    while (query->Step()) {
        hosts.emplace_back(query->Text(0), query->Int(1));
    }
    if (!query->ok()) {
        error = lease.db().LastError();
        return false;
    }
    query.reset();
    auto versionQuery =
        Prepare(lease.db(),
                "SELECT version FROM issue_versions WHERE issue_id = ?1 ORDER BY version", error);
    if (versionQuery == nullptr) {
        return false;
    }
    versionQuery->Bind(1, issueId);
    while (versionQuery->Step()) {
        versions.push_back(versionQuery->Text(0));
    }
    if (!versionQuery->ok()) {
        error = lease.db().LastError();
        return false;
    }
    return true;
}

namespace {

// The filter's conditions on events but its cursor, with the parameters
// BindEventFilter binds.
std::string EventConditions(const EventFilter& filter)
{
    // Each part begins with AND, so the text must follow a complete condition, as WHERE 1 in the
    // callers. Zero and empty fields add nothing. The parameter names must stay equal to those in
    // BindEventFilter.
    std::string sql;
    if (filter.issueId != 0) {
        sql += " AND issue_id = :issue";
    }
    if (!filter.host.empty()) {
        sql += " AND host_id IN (" + std::string(kHostIdsOf) + ")";
    }
    if (!filter.kind.empty()) {
        sql += " AND kind = :kind";
    }
    if (filter.sinceMs != 0) {
        sql += " AND received_ms >= :since";
    }
    if (filter.untilMs != 0) {
        sql += " AND received_ms < :until";
    }
    return sql;
}

// Each of the filter's parameters the statement names.
void BindEventFilter(SqliteStatement& query, const EventFilter& filter)
{
    // Names that are not in the statement are passed over, so ListEvents and CountEvents can share
    // this although just the first uses :before and :limit.
    const auto bindNamed = [&](const char* name, auto value) {
        const int index = query.ParameterIndex(name);
        if (index > 0) {
            query.Bind(index, value);
        }
    };
    bindNamed(":issue", filter.issueId);
    bindNamed(":host", filter.host);
    bindNamed(":kind", filter.kind);
    bindNamed(":since", filter.sinceMs);
    bindNamed(":until", filter.untilMs);
    bindNamed(":before", filter.beforeId);
    bindNamed(":limit", Bounded(filter.limit));
}

}  // namespace

// Pages are cut by a cursor, the id of the last event already shown, and not by an offset, so
// events that arrive in between do not shift the following pages.
bool SqliteStore::ListEvents(const EventFilter& filter, std::vector<model::Event>& events,
                             std::string& error)
{
    std::string sql =
        "SELECT " + std::string(kEventColumns) + " FROM events WHERE 1" + EventConditions(filter);
    if (filter.beforeId != 0) {
        // The cursor must compare by the same keys as the order. Of two events received at 500
        // with ids 9 and 7, the 9 comes first, and the pair (500, 9) as cursor goes on with 7;
        // comparing the time alone would skip it. If the event of the cursor is gone, the
        // comparison is null and the page is empty.
        sql +=
            filter.byReceived
                ? " AND (received_ms, id) < (SELECT received_ms, id FROM events WHERE id = :before)"
                : " AND id < :before";
    }
    sql += filter.byReceived ? " ORDER BY received_ms DESC, id DESC LIMIT :limit"
                             : " ORDER BY id DESC LIMIT :limit";
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(lease.db(), sql, error);
    if (query == nullptr) {
        return false;
    }
    BindEventFilter(*query, filter);
    events.clear();
    while (query->Step()) {
        model::Event event;
        ReadEvent(*query, event);
        events.push_back(std::move(event));
    }
    if (!query->ok()) {
        error = "cannot list events: " + lease.db().LastError();
        return false;
    }
    return true;
}

// Counts what the filter selects as a whole: the cursor and the limit are not part of
// EventConditions, so the total is the same for each page.
bool SqliteStore::CountEvents(const EventFilter& filter, int64_t& total, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query =
        Prepare(lease.db(), "SELECT COUNT(*) FROM events WHERE 1" + EventConditions(filter), error);
    if (query == nullptr) {
        return false;
    }
    BindEventFilter(*query, filter);
    if (!query->Step()) {
        error = "cannot count events: " + lease.db().LastError();
        return false;
    }
    total = query->Int(0);
    return true;
}

// As for GetIssue, a missing event is false with "no event" in error. The record and the analysis
// are read with it.
bool SqliteStore::GetEvent(int64_t id, model::Event& event, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(
        lease.db(), "SELECT " + std::string(kEventColumns) + " FROM events WHERE id = ?1", error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, id);
    if (!query->Step()) {
        error = query->ok() ? "no event " + std::to_string(id) : lease.db().LastError();
        return false;
    }
    ReadEvent(*query, event);
    return true;
}

namespace {

// Adds the two lists that stand in tables of their own. Kinds the host has sent no events of have
// no row and so no entry in the map.
bool FillHost(SqliteDatabase& db, int64_t id, HostRow& host, std::string& error)
{
    auto versions =
        Prepare(db, "SELECT version FROM host_versions WHERE host_id = ?1 ORDER BY version", error);
    if (versions == nullptr) {
        return false;
    }
    versions->Bind(1, id);
    host.versions.clear();
    while (versions->Step()) {
        host.versions.push_back(versions->Text(0));
    }
    if (!versions->ok()) {
        error = db.LastError();
        return false;
    }
    versions.reset();
    auto kinds = Prepare(db, "SELECT kind, event_count FROM host_kinds WHERE host_id = ?1", error);
    if (kinds == nullptr) {
        return false;
    }
    kinds->Bind(1, id);
    host.countsByKind.clear();
    while (kinds->Step()) {
        host.countsByKind[kinds->Text(0)] = kinds->Int(1);
    }
    if (!kinds->ok()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// Begins at column 1: column 0 is the row's id, which HostRow has no place for and which the
// callers read themselves to hand it to FillHost.
void ReadHost(const SqliteStatement& row, HostRow& host)
{
    host.key = row.Text(1);
    host.uuid = row.Text(2);
    host.lastIp = row.Text(3);
    host.firstSeenMs = row.Int(4);
    host.lastSeenMs = row.Int(5);
}

}  // namespace

// The hosts are read completely before their versions and kinds are asked for, so the first
// statement is finished when the others run. ids[i] belongs to hosts[i]; both are filled in the
// same step.
bool SqliteStore::ListHosts(std::vector<HostRow>& hosts, std::string& error)
{
    hosts.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    std::vector<int64_t> ids;
    {
        auto query = Prepare(lease.db(),
                             "SELECT id, host_key, uuid, last_ip, first_seen_ms, last_seen_ms "
                             "FROM hosts ORDER BY last_seen_ms DESC, host_key",
                             error);
        if (query == nullptr) {
            return false;
        }
        while (query->Step()) {
            HostRow host;
            ReadHost(*query, host);
            ids.push_back(query->Int(0));
            hosts.push_back(std::move(host));
        }
        if (!query->ok()) {
            error = lease.db().LastError();
            return false;
        }
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (!FillHost(lease.db(), ids[i], hosts[i], error)) {
            return false;
        }
    }
    return true;
}

namespace {

// Keeps a page between 1 and 1000 rows: a limit of 0 or below becomes 1, and 5000 becomes 1000. A
// negative limit passed on as it is would mean no limit to SQLite.
int PageLimit(const PageRange& range)
{
    return std::max(1, std::min(range.limit, 1000));
}

int PageOffset(const PageRange& range)
{
    return std::max(0, range.offset);
}

// The single number a COUNT query answers.
bool CountOf(SqliteDatabase& db, const std::string& sql, int64_t bound, int64_t& count,
             std::string& error)
{
    auto query = Prepare(db, sql, error);
    if (query == nullptr) {
        return false;
    }
    // A bound of 0 means that the query has no parameter to bind. In a query that does compare
    // with ?1, the parameter then stays null, the comparison is not true for any row, and the
    // count is 0.
    if (bound != 0) {
        query->Bind(1, bound);
    }
    if (!query->Step()) {
        error = query->ok() ? "no count" : db.LastError();
        return false;
    }
    count = query->Int(0);
    return true;
}

}  // namespace

bool SqliteStore::PageHosts(const PageRange& range, HostPage& page, std::string& error)
{
    // A default filter is expected to keep all hosts and give the usual order; the paging itself
    // is done in one place.
    return PageHostsBy(HostListFilter(), range, page, error);
}

bool SqliteStore::PageHostsBy(const HostListFilter& filter, const PageRange& range, HostPage& page,
                              std::string& error)
{
    page = HostPage();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    // lower() of SQLite lowers ASCII alone, as the needle is.
    const std::string kept =
        " WHERE ?1 = '' OR instr(lower(host_key), ?1) > 0 OR instr(lower(uuid), ?1) > 0 OR "
        "instr(lower(last_ip), ?1) > 0";
    // The same condition serves the count and the page, so the total fits the rows. An empty
    // needle makes its first part true and keeps each host. instr compares plain text, so % and _
    // need no escaping here.
    const std::string needle = HostNeedle(filter);
    {
        auto count = Prepare(lease.db(), "SELECT COUNT(*) FROM hosts" + kept, error);
        if (count == nullptr) {
            return false;
        }
        count->Bind(1, needle);
        if (!count->Step()) {
            error = count->ok() ? "no count" : lease.db().LastError();
            return false;
        }
        page.total = count->Int(0);
    }
    std::vector<int64_t> ids;
    {
        // The order cannot be a parameter, so HostOrderSql supplies it as text and must return
        // nothing but fixed SQL. The page's bounds are clamped before they are bound.
        auto query = Prepare(lease.db(),
                             "SELECT id, host_key, uuid, last_ip, first_seen_ms, last_seen_ms "
                             "FROM hosts" +
                                 kept + " ORDER BY " + HostOrderSql(filter) + " LIMIT ?2 OFFSET ?3",
                             error);
        if (query == nullptr) {
            return false;
        }
        query->Bind(1, needle)
            .Bind(2, static_cast<int64_t>(PageLimit(range)))
            .Bind(3, static_cast<int64_t>(PageOffset(range)));
        while (query->Step()) {
            HostRow host;
            ReadHost(*query, host);
            ids.push_back(query->Int(0));
            page.hosts.push_back(std::move(host));
        }
        if (!query->ok()) {
            error = lease.db().LastError();
            return false;
        }
    }
    for (size_t i = 0; i < page.hosts.size(); ++i) {
        if (!FillHost(lease.db(), ids[i], page.hosts[i], error)) {
            return false;
        }
    }
    return true;
}

// The hosts come in pages, with the total counted apart; the client versions are returned in full
// with each page. The order is that of IssueHosts, with the host key as the second key so that
// pages do not overlap when counts are equal.
bool SqliteStore::PageIssueHosts(int64_t issueId, const PageRange& range, IssueHostPage& page,
                                 std::string& error)
{
    page = IssueHostPage();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    if (!CountOf(lease.db(), "SELECT COUNT(*) FROM issue_hosts WHERE issue_id = ?1", issueId,
                 page.total, error)) {
        return false;
    }
    auto query = Prepare(lease.db(),
                         "SELECT hosts.host_key, issue_hosts.event_count FROM issue_hosts "
                         "JOIN hosts ON hosts.id = issue_hosts.host_id WHERE issue_id = ?1 "
                         "ORDER BY issue_hosts.event_count DESC, hosts.host_key "
                         "LIMIT ?2 OFFSET ?3",
                         error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, issueId)
        .Bind(2, static_cast<int64_t>(PageLimit(range)))
        .Bind(3, static_cast<int64_t>(PageOffset(range)));
    while (query->Step()) {
        page.hosts.emplace_back(query->Text(0), query->Int(1));
    }
    if (!query->ok()) {
        error = lease.db().LastError();
        return false;
    }
    query.reset();
    auto versionQuery =
        Prepare(lease.db(),
                "SELECT version FROM issue_versions WHERE issue_id = ?1 ORDER BY version", error);
    if (versionQuery == nullptr) {
        return false;
    }
    versionQuery->Bind(1, issueId);
    while (versionQuery->Step()) {
        page.versions.push_back(versionQuery->Text(0));
    }
    if (!versionQuery->ok()) {
        error = lease.db().LastError();
        return false;
    }
    return true;
}

bool SqliteStore::GetHost(const std::string& key, HostRow& host, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    // A name may fit several hosts, by key, uuid or address. The comparison in the ORDER BY is 1
    // for the host whose key is exactly the name, so that one comes first; among the others the
    // one seen last wins.
    auto query = Prepare(lease.db(),
                         "SELECT id, host_key, uuid, last_ip, first_seen_ms, last_seen_ms FROM "
                         "hosts WHERE id IN (SELECT id FROM hosts WHERE host_key = ?1 OR uuid = ?1 "
                         "OR last_ip = ?1 OR host_key = 'ip:' || ?1) "
                         "ORDER BY host_key = ?1 DESC, last_seen_ms DESC LIMIT 1",
                         error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, key);
    if (!query->Step()) {
        error = query->ok() ? "no host \"" + key + "\"" : lease.db().LastError();
        return false;
    }
    ReadHost(*query, host);
    // The id must be read before the statement is reset, which ends access to its row.
    const int64_t id = query->Int(0);
    query.reset();
    return FillHost(lease.db(), id, host, error);
}

// A single statement, so it needs no transaction of its own to be whole. Resolving clears the
// regression mark, while reopening leaves it as it is; both end an ignore or snooze by setting its
// limits to 0.
bool SqliteStore::SetIssueResolved(int64_t id, bool resolved, int64_t nowMs, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto update = Prepare(m_writer,
                          resolved ? "UPDATE issues SET status = 'resolved', resolved_ms = ?2, "
                                     "regression = 0, resolved_version = '', until_ms = 0, "
                                     "until_count = 0 WHERE id = ?1"
                                   : "UPDATE issues SET status = 'open', resolved_ms = 0, "
                                     "resolved_version = '', until_ms = 0, until_count = 0 "
                                     "WHERE id = ?1",
                          error);
    if (update == nullptr) {
        return false;
    }
    update->Bind(1, id);
    // Just the first of the two texts contains ?2; the other has no such parameter to bind.
    if (resolved) {
        update->Bind(2, nowMs);
    }
    if (!Run(m_writer, *update, error)) {
        return false;
    }
    // An update that matches no row succeeds in SQLite, so the number of changed rows is what
    // shows an unknown id.
    if (m_writer.Changes() == 0) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    return true;
}

namespace {

// The events a bound query of kEventColumns and host_id selects, with
// their hosts' ids.
bool ReadEventsWithHosts(SqliteDatabase& db, SqliteStatement& query,
                         std::vector<model::Event>& events, std::vector<int64_t>& hostIds,
                         std::string& error)
{
    events.clear();
    hostIds.clear();
    while (query.Step()) {
        events.emplace_back();
        ReadEvent(query, events.back());
        // host_id stands after the 22 columns of kEventColumns, so the query must add it as the
        // very next column. Entry i of hostIds belongs to entry i of events.
        hostIds.push_back(query.Int(22));
    }
    if (!query.ok()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// Moves a stored event (of host hostId) to the issue of fingerprint,
// renamed to title unless that is empty.
bool MoveToIssue(SqliteDatabase& db, model::Event& event, int64_t hostId,
                 const std::string& fingerprint, const std::string& title, std::string& error)
{
    // The event leaves its issue first, so that the old issue's first
    // and last seen are computed from the events it keeps.
    auto detach = Prepare(db, "UPDATE events SET issue_id = 0 WHERE id = ?1", error);
    if (detach == nullptr || !Run(db, detach->Bind(1, event.id), error)) {
        return false;
    }
    detach.reset();
    // A copy of the event as it was, with its old fingerprint. A summary of one event has one
    // issue and one host, which is why lists of one id each fit it. With an old issue id of 0
    // there is nothing to subtract.
    const std::vector<model::Event> leaving = {event};
    if (!SubtractFromIssues(db, BatchSummary(leaving), {event.issueId}, {hostId}, error)) {
        return false;
    }
    event.fingerprint = fingerprint;
    if (!title.empty()) {
        event.title = title;
    }
    const std::vector<model::Event> arriving = {event};
    std::vector<int64_t> issueIds;
    // rebuilding is true, because the event is an old one that changes places and must not reopen
    // a resolved issue. The target issue is created if its fingerprint is new. The host's counts
    // are left alone, as the event stays with its host.
    if (!AddToIssues(db, BatchSummary(arriving), {hostId}, true, issueIds, error)) {
        return false;
    }
    event.issueId = issueIds[0];
    // The event's row is written last, when the id of the target issue is known. Until then it
    // stands at issue 0.
    auto move = Prepare(db,
                        "UPDATE events SET issue_id = ?2, fingerprint = ?3, title = ?4 "
                        "WHERE id = ?1",
                        error);
    return move != nullptr && Run(db,
                                  move->Bind(1, event.id)
                                      .Bind(2, event.issueId)
                                      .Bind(3, event.fingerprint)
                                      .Bind(4, event.title),
                                  error);
}

}  // namespace

// Stores an analysis and, when it gives the event another fingerprint, moves the event to the
// issue of that fingerprint. An empty fingerprint or title means no change. The whole is one
// transaction, so an event does not end up with a new analysis in its old issue when the move
// fails.
bool SqliteStore::UpdateAnalysis(int64_t eventId, const std::string& analysis,
                                 const std::string& status, const std::string& fingerprint,
                                 const std::string& title, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    std::vector<model::Event> found;
    // The event is read inside the transaction, because MoveToIssue subtracts what the event is
    // counted as now, and needs its host's id for that.
    std::vector<int64_t> hostIds;
    {
        auto query = Prepare(
            m_writer,
            "SELECT " + std::string(kEventColumns) + ", host_id FROM events WHERE id = ?1", error);
        if (query == nullptr ||
            !ReadEventsWithHosts(m_writer, query->Bind(1, eventId), found, hostIds, error)) {
            return false;
        }
    }
    if (found.empty()) {
        error = "no event " + std::to_string(eventId);
        return false;
    }
    model::Event& event = found[0];
    auto update = Prepare(
        m_writer, "UPDATE events SET analysis = ?2, analysis_status = ?3 WHERE id = ?1", error);
    if (update == nullptr ||
        !Run(m_writer, update->Bind(1, eventId).Bind(2, analysis).Bind(3, status), error)) {
        return false;
    }
    update.reset();
    // A new fingerprint takes the title along with the move. With the same fingerprint a new title
    // changes the event's row alone; the issue keeps its own title.
    if (!fingerprint.empty() && fingerprint != event.fingerprint) {
        if (!MoveToIssue(m_writer, event, hostIds[0], fingerprint, title, error)) {
            return false;
        }
    } else if (!title.empty() && title != event.title) {
        auto retitle = Prepare(m_writer, "UPDATE events SET title = ?2 WHERE id = ?1", error);
        if (retitle == nullptr || !Run(m_writer, retitle->Bind(1, eventId).Bind(2, title), error)) {
            return false;
        }
    }
    return transaction.Commit(error);
}

namespace {

// Statements with the issue's id as ?1, run in turn; false at the first
// that fails.
bool RunForIssue(SqliteDatabase& db, const std::vector<const char*>& steps, int64_t id,
                 std::string& error)
{
    // The steps run in the given order, and a later one may use what an earlier one wrote. Nothing
    // is undone here: the caller's transaction has to do that.
    for (const char* step : steps) {
        auto statement = Prepare(db, step, error);
        if (statement == nullptr || !Run(db, statement->Bind(1, id), error)) {
            return false;
        }
    }
    return true;
}

// An issue's figures built anew from its events, as a batch counts them.
bool RebuildIssue(SqliteDatabase& db, int64_t id, std::string& error)
{
    // Each count table is emptied for the issue and filled from events, and the issue's own row
    // comes last because its host count is read from the new issue_hosts rows. Status and assignee
    // are not touched. The hour is rounded down for negative times too: for -1 the remainder is
    // -1, plus 3600000 is 3599999, and -1 less that gives -3600000.
    return RunForIssue(
        db,
        {"DELETE FROM issue_hosts WHERE issue_id = ?1",
         "INSERT INTO issue_hosts (issue_id, host_id, event_count, last_seen_ms) SELECT ?1, "
         "host_id, COUNT(*), MAX(received_ms) FROM events WHERE issue_id = ?1 GROUP BY host_id",
         "DELETE FROM issue_versions WHERE issue_id = ?1",
         "INSERT INTO issue_versions (issue_id, version, event_count) SELECT ?1, client_version, "
         "COUNT(*) FROM events WHERE issue_id = ?1 AND client_version <> '' "
         "GROUP BY client_version",
         "DELETE FROM issue_hours WHERE issue_id = ?1",
         "INSERT INTO issue_hours (issue_id, hour_ms, event_count) SELECT ?1, h, COUNT(*) FROM "
         // As FloorTo: the lowest hours have no floor below them to go to.
         "(SELECT CASE WHEN received_ms % 3600000 < 0 AND received_ms - (received_ms % 3600000) "
         "< -9223372036854775807 - 1 + 3600000 THEN received_ms - (received_ms % 3600000) "
         "ELSE received_ms - ((received_ms % 3600000) + 3600000) % 3600000 END AS h FROM events "
         "WHERE issue_id = ?1) GROUP BY h",
         "UPDATE issues SET event_count = (SELECT COUNT(*) FROM events WHERE issue_id = ?1), "
         "host_count = (SELECT COUNT(*) FROM issue_hosts WHERE issue_id = ?1), "
         "first_seen_ms = coalesce((SELECT MIN(received_ms) FROM events WHERE issue_id = ?1), "
         "first_seen_ms), last_seen_ms = coalesce((SELECT MAX(received_ms) FROM events "
         "WHERE issue_id = ?1), last_seen_ms) WHERE id = ?1"},
        id, error);
}

bool IssueNames(SqliteDatabase& db, int64_t id, std::string& fingerprint, std::string& title,
                std::string& error)
{
    auto read = Prepare(db, "SELECT fingerprint, title FROM issues WHERE id = ?1", error);
    if (read == nullptr) {
        return false;
    }
    if (!read->Bind(1, id).Step()) {
        error = "no issue " + std::to_string(id);
        return false;
    }
    fingerprint = read->Text(0);
    title = read->Text(1);
    return true;
}

// Writes one entry in the issue's history on behalf of a user, with the time and actor of the
// change. It runs in the caller's transaction, so the entry is there exactly when the change is.
bool AddHistoryRow(SqliteDatabase& db, int64_t issueId, const TriageChange& change,
                   const std::string& action, const std::string& detail, std::string& error)
{
    auto add = Prepare(db,
                       "INSERT INTO issue_history (issue_id, at_ms, actor, action, detail) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       error);
    return add != nullptr && Run(db,
                                 add->Bind(1, issueId)
                                     .Bind(2, change.atMs)
                                     .Bind(3, change.actor)
                                     .Bind(4, action)
                                     .Bind(5, detail),
                                 error);
}

}  // namespace

// Gives events of a merged issue the fingerprint of the issue it went into. Runs with m_writeMutex
// held, which guards m_merges as well. One lookup is enough, as MergeIssues keeps the pairs from
// forming chains.
bool SqliteStore::RedirectMerged(std::vector<model::Event>& events, std::string& error)
{
    const auto now = std::chrono::steady_clock::now();
    // The pairs are read again when the last reading is older than kMergesFreshFor, so that a
    // merge made through another connection is seen after that time at the latest. A steady clock
    // is used because a change of the system time must not lengthen the interval.
    if (now - m_mergesReadAt >= kMergesFreshFor) {
        auto read =
            Prepare(m_writer, "SELECT from_fingerprint, into_fingerprint FROM issue_merges", error);
        if (read == nullptr) {
            return false;
        }
        m_merges.clear();
        while (read->Step()) {
            m_merges[read->Text(0)] = read->Text(1);
        }
        if (!read->ok()) {
            error = "cannot read the merged issues: " + m_writer.LastError();
            return false;
        }
        // Set after a complete reading. If the reading fails the old time stays, so the next batch
        // reads the pairs again instead of working with half of them.
        m_mergesReadAt = now;
    }
    if (m_merges.empty()) {
        return true;
    }
    for (model::Event& event : events) {
        const auto it = m_merges.find(event.fingerprint);
        if (it != m_merges.end()) {
            event.fingerprint = it->second;
        }
    }
    return true;
}

// Moves the events of fromId to intoId, records the merge for events still to come, removes the
// first issue and counts the second anew, in one transaction. The target keeps its title and
// status.
bool SqliteStore::MergeIssues(int64_t fromId, int64_t intoId, const TriageChange& change,
                              std::string& error)
{
    // Merging an issue into itself would move its events onto itself and then delete it below, so
    // it is refused before anything is read.
    if (fromId == intoId) {
        error = "an issue cannot be merged into itself";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    // Both issues must exist, and their names are read now because the row of fromId is deleted
    // further down while its title is still needed for the history.
    std::string fromFingerprint, fromTitle, intoFingerprint, intoTitle;
    if (!IssueNames(m_writer, fromId, fromFingerprint, fromTitle, error) ||
        !IssueNames(m_writer, intoId, intoFingerprint, intoTitle, error)) {
        return false;
    }
    auto move = Prepare(
        m_writer, "UPDATE events SET issue_id = ?2, fingerprint = ?3 WHERE issue_id = ?1", error);
    if (move == nullptr ||
        !Run(m_writer, move->Bind(1, fromId).Bind(2, intoId).Bind(3, intoFingerprint), error)) {
        return false;
    }
    move.reset();
    // Merges into the one merged now follow it; none leads out of the target.
    auto merges = Prepare(m_writer,
                          "UPDATE issue_merges SET into_fingerprint = ?2 "
                          "WHERE into_fingerprint = ?1",
                          error);
    // Suppose A went into B and now B goes into C. The first statement turns A to B into A to C,
    // and this one adds B to C, so a single lookup finds the end of either.
    auto record = Prepare(m_writer,
                          "INSERT OR REPLACE INTO issue_merges (from_fingerprint, "
                          "into_fingerprint) VALUES (?1, ?2)",
                          error);
    // Covers a merge back into an issue that was merged before. With A to C and B to C recorded,
    // merging C into A first gives A to A, B to A and C to A; deleting the pair that starts at A
    // leaves B and C leading to A and no loop.
    auto unloop = Prepare(m_writer, "DELETE FROM issue_merges WHERE from_fingerprint = ?1", error);
    if (merges == nullptr || record == nullptr || unloop == nullptr ||
        !Run(m_writer, merges->Bind(1, fromFingerprint).Bind(2, intoFingerprint), error) ||
        !Run(m_writer, record->Bind(1, fromFingerprint).Bind(2, intoFingerprint), error) ||
        !Run(m_writer, unloop->Bind(1, intoFingerprint), error)) {
        return false;
    }
    const std::string into = std::to_string(intoId);
    // The old issue's counts can be deleted outright because its events have moved already, and
    // the target is then rebuilt from the events table. Adding the two sets of counts instead
    // would count a host known to both issues twice.
    if (!RunForIssue(
            m_writer,
            {"DELETE FROM issue_hosts WHERE issue_id = ?1",
             "DELETE FROM issue_versions WHERE issue_id = ?1",
             "DELETE FROM issue_hours WHERE issue_id = ?1", "DELETE FROM issues WHERE id = ?1"},
            fromId, error) ||
        !RebuildIssue(m_writer, intoId, error)) {
        return false;
    }
    // The old issue's history moves to the target before the new entry is added, so the target
    // shows both pasts. The entry's detail names the old issue as "i" plus its id and its title.
    auto history =
        Prepare(m_writer, "UPDATE issue_history SET issue_id = ?2 WHERE issue_id = ?1", error);
    if (history == nullptr || !Run(m_writer, history->Bind(1, fromId).Bind(2, intoId), error) ||
        !AddHistoryRow(m_writer, intoId, change, "merge",
                       "i" + std::to_string(fromId) + " " + fromTitle, error)) {
        return false;
    }
    if (!transaction.Commit(error)) {
        return false;
    }
    m_mergesReadAt = {};  // this server's own merge holds at once
    return true;
}

// Moves one event into an issue of its own. newIssueId is 0 unless the whole change was committed,
// so a caller cannot take an id that was rolled back for a real one.
bool SqliteStore::SplitEvent(int64_t eventId, const TriageChange& change, int64_t& newIssueId,
                             std::string& error)
{
    newIssueId = 0;
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    std::vector<model::Event> found;
    std::vector<int64_t> hostIds;
    {
        auto query = Prepare(
            m_writer,
            "SELECT " + std::string(kEventColumns) + ", host_id FROM events WHERE id = ?1", error);
        if (query == nullptr ||
            !ReadEventsWithHosts(m_writer, query->Bind(1, eventId), found, hostIds, error)) {
            return false;
        }
    }
    if (found.empty()) {
        error = "no event " + std::to_string(eventId);
        return false;
    }
    model::Event& event = found[0];
    const int64_t oldIssue = event.issueId;
    // The fingerprint is made from the event's id, so splitting the same event again gives the
    // same one. That is how the check below recognises an event that has been split off before.
    const std::string fingerprint = SplitFingerprint(eventId);
    if (event.fingerprint == fingerprint) {
        error = "event " + std::to_string(eventId) + " is split off already";
        return false;
    }
    // The empty title keeps the event's own title, which the new issue then takes from it.
    if (!MoveToIssue(m_writer, event, hostIds[0], fingerprint, "", error)) {
        return false;
    }
    newIssueId = event.issueId;
    // The split is recorded beside the event, so that a later regrouping can learn of it from
    // ListGroupingOverrides and apply it again. The history is written on both sides: for event 12
    // going from issue 7 to issue 40, "e12 to i40" and "e12 from i7".
    auto record = Prepare(m_writer,
                          "INSERT OR REPLACE INTO event_splits (event_id, fingerprint) "
                          "VALUES (?1, ?2)",
                          error);
    if (record == nullptr || !Run(m_writer, record->Bind(1, eventId).Bind(2, fingerprint), error) ||
        !AddHistoryRow(m_writer, oldIssue, change, "split",
                       "e" + std::to_string(eventId) + " to i" + std::to_string(newIssueId),
                       error) ||
        !AddHistoryRow(m_writer, newIssueId, change, "split",
                       "e" + std::to_string(eventId) + " from i" + std::to_string(oldIssue),
                       error)) {
        newIssueId = 0;
        return false;
    }
    if (!transaction.Commit(error)) {
        newIssueId = 0;
        return false;
    }
    return true;
}

// Returns the users' decisions that a computed fingerprint does not contain: pairs of fingerprints
// for merges, and an event id with its fingerprint for splits. The lists come in no particular
// order.
bool SqliteStore::ListGroupingOverrides(std::vector<std::pair<std::string, std::string>>& merges,
                                        std::vector<std::pair<int64_t, std::string>>& splits,
                                        std::string& error)
{
    merges.clear();
    splits.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto readMerges =
        Prepare(lease.db(), "SELECT from_fingerprint, into_fingerprint FROM issue_merges", error);
    if (readMerges == nullptr) {
        return false;
    }
    while (readMerges->Step()) {
        merges.emplace_back(readMerges->Text(0), readMerges->Text(1));
    }
    auto readSplits = Prepare(lease.db(), "SELECT event_id, fingerprint FROM event_splits", error);
    if (readSplits == nullptr) {
        return false;
    }
    while (readSplits->Step()) {
        splits.emplace_back(readSplits->Int(0), readSplits->Text(1));
    }
    if (!readMerges->ok() || !readSplits->ok()) {
        error = lease.db().LastError();
        return false;
    }
    return true;
}

// Links two events with each other in both directions, replacing a link either of them had. If one
// id does not exist the function fails before the commit, so no link remains that goes one way.
bool SqliteStore::LinkEvents(int64_t firstId, int64_t secondId, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    for (const auto& pair :
         {std::make_pair(firstId, secondId), std::make_pair(secondId, firstId)}) {
        auto link =
            Prepare(m_writer, "UPDATE events SET linked_event_id = ?2 WHERE id = ?1", error);
        if (link == nullptr ||
            !Run(m_writer, link->Bind(1, pair.first).Bind(2, pair.second), error)) {
            return false;
        }
        if (m_writer.Changes() == 0) {
            error = "no event " + std::to_string(pair.first);
            return false;
        }
    }
    return transaction.Commit(error);
}

namespace {

// Folds a chunk of stored events, passed through regroup, into the issues'
// figures and stores what changed of each event; changed counts the events
// regroup changed.
bool RegroupChunk(SqliteDatabase& db, std::vector<model::Event>& events,
                  const std::vector<int64_t>& eventHostIds,
                  const std::function<void(model::Event&)>& regroup, int64_t& changed,
                  std::string& error)
{
    // What the event's row holds now, kept to decide afterwards whether it must be written and
    // whether it counts as changed.
    struct Before {
        std::string fingerprint;
        std::string title;
        int version = 0;
        int64_t issueId = 0;
    };
    std::vector<Before> before;
    BatchSummary batch;
    for (model::Event& event : events) {
        // The old values are saved before regroup alters the event in place, and the event is
        // added to the summary after that, so that it counts for its new issue.
        before.push_back({event.fingerprint, event.title, event.groupingVersion, event.issueId});
        regroup(event);
        batch.Add(event);
    }
    // Each host key is one host row: the events say its id.
    std::vector<int64_t> hostIds(batch.Hosts().size(), 0);
    for (size_t i = 0; i < events.size(); ++i) {
        hostIds[batch.HostOf(i)] = eventHostIds[i];
    }
    std::vector<int64_t> issueIds;
    // The old figures were set to zero by Regroup, so adding the chunk does not count anything
    // twice. rebuilding keeps resolved issues resolved.
    if (!AddToIssues(db, batch, hostIds, true, issueIds, error)) {
        return false;
    }
    for (size_t i = 0; i < events.size(); ++i) {
        model::Event& event = events[i];
        event.issueId = issueIds[batch.IssueOf(i)];
        const bool regrouped = event.fingerprint != before[i].fingerprint ||
                               event.title != before[i].title ||
                               event.groupingVersion != before[i].version;
        if (regrouped) {
            ++changed;
        }
        // An event that regroup left as it was may still belong to another issue id, and is then
        // written without being counted in changed. Rows where both are the same are skipped,
        // which spares most writes when little has changed.
        if (!regrouped && event.issueId == before[i].issueId) {
            continue;
        }
        auto update = Prepare(db,
                              "UPDATE events SET fingerprint = ?2, title = ?3, "
                              "grouping_version = ?4, issue_id = ?5 WHERE id = ?1",
                              error);
        if (update == nullptr || !Run(db,
                                      update->Bind(1, event.id)
                                          .Bind(2, event.fingerprint)
                                          .Bind(3, event.title)
                                          .Bind(4, static_cast<int64_t>(event.groupingVersion))
                                          .Bind(5, event.issueId),
                                      error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Computes the figures of all issues again while regroup may alter each event. It holds the
// writer's mutex and one transaction throughout, so readers see the old grouping until the commit
// and other writes wait.
bool SqliteStore::Regroup(const std::function<void(model::Event&)>& regroup, int64_t& changed,
                          std::string& error)
{
    changed = 0;
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    // The issue rows stay, with their ids and triage state, and an issue whose fingerprint still
    // occurs is found again and filled. The largest integer as first seen lets min() take the
    // first real time. The event count of 0 also makes kUpdateIssue take title, kind and app from
    // the first events added.
    if (!m_writer.Execute("UPDATE issues SET event_count = 0, host_count = 0, "
                          "first_seen_ms = 9223372036854775807, last_seen_ms = 0; "
                          "DELETE FROM issue_hosts; DELETE FROM issue_versions; "
                          "DELETE FROM issue_hours",
                          error)) {
        return false;
    }
    std::vector<model::Event> chunk;
    std::vector<int64_t> hostIds;
    // Walks the events by id, 2000 at a time, so that not all records are in memory at once. For
    // 4500 events the chunks hold 2000, 2000 and 500, and a fourth, empty reading ends the loop.
    // The next start is read from the chunk after its check for emptiness, so back() is valid.
    for (int64_t lastId = 0;; lastId = chunk.back().id) {
        {
            auto query = Prepare(m_writer,
                                 "SELECT " + std::string(kEventColumns) +
                                     ", host_id FROM events WHERE id > ?1 ORDER BY id LIMIT 2000",
                                 error);
            if (query == nullptr ||
                !ReadEventsWithHosts(m_writer, query->Bind(1, lastId), chunk, hostIds, error)) {
                return false;
            }
        }
        if (chunk.empty()) {
            break;
        }
        if (!RegroupChunk(m_writer, chunk, hostIds, regroup, changed, error)) {
            return false;
        }
    }
    // Issues that no event names any more still stand at 0 and go now. The search index is built
    // after that, so that it covers the issues that remain with the events they have now.
    if (!m_writer.Execute("DELETE FROM issues WHERE event_count = 0", error) ||
        !m_writer.Execute(SqliteIssueSearchRebuild(), error)) {
        return false;
    }
    return transaction.Commit(error);
}

// Deletes the given events and takes them out of the figures. The caller holds m_writeMutex and a
// transaction. The content files they named are added to blobs as candidates; whether other events
// still use them is found out later, by RemoveUnreferencedBlobs.
bool SqliteStore::DeleteEvents(const std::vector<model::Event>& removed,
                               const std::vector<int64_t>& eventHostIds,
                               std::set<std::string>& blobs, std::string& error)
{
    // The rows go first, because SubtractFromIssues computes the first and last seen times from
    // the events still in the table.
    for (const model::Event& event : removed) {
        auto remove = Prepare(m_writer, "DELETE FROM events WHERE id = ?1", error);
        if (remove == nullptr || !Run(m_writer, remove->Bind(1, event.id), error)) {
            return false;
        }
    }
    const BatchSummary gone(removed);
    // A fingerprint is one issue and a host key one host: the events say their ids.
    std::vector<int64_t> issueIds(gone.Issues().size(), 0);
    std::vector<int64_t> hostIds(gone.Hosts().size(), 0);
    for (size_t i = 0; i < removed.size(); ++i) {
        issueIds[gone.IssueOf(i)] = removed[i].issueId;
        hostIds[gone.HostOf(i)] = eventHostIds[i];
    }
    for (const BatchSummary::Blob& blob : gone.Blobs()) {
        blobs.insert(blob.first->blobSha256);
    }
    return SubtractFromIssues(m_writer, gone, issueIds, hostIds, error) &&
           SubtractFromHosts(m_writer, gone, hostIds, error);
}

// Removes content files that no event names any more. The rows are deleted and committed first and
// the files after that: if the process stops in between, a file without a row is left over, not a
// row that promises a missing file.
bool SqliteStore::RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t nowMs,
                                          PruneResult& result, std::string& error)
{
    std::vector<std::pair<std::string, int64_t>> removable;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        SqliteTransaction transaction(m_writer);
        if (!transaction.began()) {
            error = "cannot begin a transaction: " + m_writer.LastError();
            return false;
        }
        for (const std::string& sha256 : candidates) {
            auto used =
                Prepare(m_writer, "SELECT 1 FROM events WHERE blob_sha256 = ?1 LIMIT 1", error);
            if (used == nullptr) {
                return false;
            }
            used->Bind(1, sha256);
            // One event that still uses the content is enough to keep it, as several events may
            // name the same hash.
            if (used->Step()) {
                continue;
            }
            used.reset();
            // Put renews the time of a file it finds: a recent one may be
            // about to be referenced again.
            struct stat info;
            // The file's time is given in seconds and nowMs in milliseconds, hence the factor. A
            // file that cannot be examined, for instance because it was evicted, does not stop the
            // row from being removed.
            const std::string path = m_blobs.PathOf(sha256);
            if (::stat(path.c_str(), &info) == 0 &&
                nowMs - (static_cast<int64_t>(info.st_mtim.tv_sec) * 1000) < kBlobGraceMs) {
                continue;
            }
            auto size =
                Prepare(m_writer, "SELECT size, evicted_ms FROM blobs WHERE sha256 = ?1", error);
            if (size == nullptr) {
                return false;
            }
            size->Bind(1, sha256);
            // The size counts as freed just for content that was still present. For an evicted
            // file it was freed at the eviction, so bytes stays 0, as it does when there is no
            // row.
            int64_t bytes = 0;
            if (size->Step() && size->Int(1) == 0) {
                bytes = size->Int(0);
            }
            size.reset();
            auto forget = Prepare(m_writer, "DELETE FROM blobs WHERE sha256 = ?1", error);
            if (forget == nullptr || !Run(m_writer, forget->Bind(1, sha256), error)) {
                return false;
            }
            removable.emplace_back(sha256, bytes);
        }
        if (!transaction.Commit(error)) {
            return false;
        }
    }
    for (const auto& blob : removable) {
        // The result counts the files that were really removed; the rows are gone in either case.
        if (m_blobs.Remove(blob.first)) {
            ++result.blobsRemoved;
            result.bytesFreed += blob.second;
        }
    }
    return true;
}

namespace {

// Up to a pruning chunk of the oldest events received before beforeMs, with
// what the figures count of them (not their records), and their hosts' ids.
bool ReadOldest(SqliteDatabase& db, int64_t beforeMs, std::vector<model::Event>& events,
                std::vector<int64_t>& hostIds, std::string& error)
{
    // Reads the fields that DeleteEvents and its summary use, which keeps long records out of
    // memory. It appends to both lists, so the caller passes them empty. The second sort key makes
    // the choice definite when several events have the same time.
    auto query = Prepare(db,
                         "SELECT id, received_ms, kind, host_ip, host_uuid, client_version, "
                         "fingerprint, issue_id, blob_sha256, host_id FROM events "
                         "WHERE received_ms < ?1 ORDER BY received_ms, id LIMIT ?2",
                         error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, beforeMs).Bind(2, static_cast<int64_t>(kPruneChunk));
    while (query->Step()) {
        model::Event& event = events.emplace_back();
        event.id = query->Int(0);
        event.receivedMs = query->Int(1);
        model::ParseEventKind(query->Text(2), event.kind);
        event.hostIp = query->Text(3);
        event.hostUuid = query->Text(4);
        event.clientVersion = query->Text(5);
        event.fingerprint = query->Text(6);
        event.issueId = query->Int(7);
        event.blobSha256 = query->Text(8);
        hostIds.push_back(query->Int(9));
    }
    if (!query->ok()) {
        error = db.LastError();
        return false;
    }
    return true;
}

}  // namespace

// Removes one chunk of old events per call, so that the writer's mutex is free between chunks and
// new events get in. The caller goes on while more is true.
bool SqliteStore::RemoveOldestEvents(int64_t beforeMs, int64_t nowMs, PruneResult& result,
                                     bool& more, std::string& error)
{
    std::vector<model::Event> removed;
    std::vector<int64_t> hostIds;
    std::set<std::string> blobs;
    {
        // The block ends the transaction and releases the mutex before RemoveUnreferencedBlobs is
        // called, which locks the same mutex itself; a std::mutex must not be locked twice by one
        // thread.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        SqliteTransaction transaction(m_writer);
        if (!transaction.began()) {
            error = "cannot begin a transaction: " + m_writer.LastError();
            return false;
        }
        if (!ReadOldest(m_writer, beforeMs, removed, hostIds, error) ||
            !DeleteEvents(removed, hostIds, blobs, error) || !transaction.Commit(error)) {
            return false;
        }
    }
    result.eventsRemoved += static_cast<int64_t>(removed.size());
    // A full chunk suggests that there is more. If exactly that many events were left, the next
    // call removes none and sets more to false.
    more = removed.size() == static_cast<size_t>(kPruneChunk);
    return RemoveUnreferencedBlobs(blobs, nowMs, result, error);
}

// Gives the bytes in use: database pages without the free ones, plus the content files not
// evicted. Of 1000 pages of 4096 bytes with 200 free, 3276800 bytes count. Deleted events thus
// lower the figure at once, before Compact returns any space.
bool SqliteStore::MeasureBytes(int64_t& bytes, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto pages = Prepare(m_writer,
                         "SELECT (SELECT page_count FROM pragma_page_count()) - "
                         "(SELECT freelist_count FROM pragma_freelist_count()), "
                         "(SELECT page_size FROM pragma_page_size()), "
                         "(SELECT coalesce(SUM(size), 0) FROM blobs WHERE evicted_ms = 0)",
                         error);
    if (pages == nullptr) {
        return false;
    }
    if (!pages->Step()) {
        error = m_writer.LastError();
        return false;
    }
    bytes = pages->Int(0) * pages->Int(1) + pages->Int(2);
    return true;
}

// Marks the content file stored longest ago as evicted and returns its hash and size. The file
// itself is not touched here; that is left to the caller. The row stays, so its events still refer
// to known content.
bool SqliteStore::EvictOldestBlob(int64_t storedBeforeMs, int64_t nowMs, std::string& sha256,
                                  int64_t& size, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto oldest = Prepare(m_writer,
                          "SELECT sha256, size FROM blobs WHERE evicted_ms = 0 AND "
                          "stored_ms < ?1 ORDER BY stored_ms LIMIT 1",
                          error);
    if (oldest == nullptr) {
        return false;
    }
    oldest->Bind(1, storedBeforeMs);
    // No candidate is a success that leaves sha256 and size as the caller passed them, so the
    // caller must clear sha256 beforehand to recognise this case.
    if (!oldest->Step()) {
        return true;
    }
    const std::string found = oldest->Text(0);
    const int64_t bytes = oldest->Int(1);
    oldest.reset();
    auto evict = Prepare(m_writer, "UPDATE blobs SET evicted_ms = ?2 WHERE sha256 = ?1", error);
    if (evict == nullptr || !Run(m_writer, evict->Bind(1, found).Bind(2, nowMs), error)) {
        return false;
    }
    sha256 = found;
    size = bytes;
    return true;
}

bool SqliteStore::Compact(std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // Gives the free pages back to the file system.
    return m_writer.Execute("PRAGMA incremental_vacuum", error);
}

// No lock is taken here: the pruning methods above lock m_writeMutex themselves for each step, and
// holding it across them would block the thread on its own mutex.
bool SqliteStore::Prune(const PrunePolicy& policy, int64_t nowMs, PruneResult& result,
                        std::string& error)
{
    return RunPruneSteps(*this, m_blobs, policy, nowMs, result, error);
}

// The size of the database includes its free pages, unlike MeasureBytes, and so comes close to the
// size of the file. One statement answers all the figures, so they describe the same moment.
// Without events oldestEventMs is 0.
bool SqliteStore::Stats(StoreStats& stats, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Prepare(lease.db(),
                         "SELECT (SELECT COUNT(*) FROM events), (SELECT COUNT(*) FROM issues), "
                         "(SELECT COUNT(*) FROM hosts), "
                         "(SELECT page_count FROM pragma_page_count()) * "
                         "(SELECT page_size FROM pragma_page_size()), "
                         "(SELECT coalesce(SUM(size), 0) FROM blobs WHERE evicted_ms = 0), "
                         "(SELECT coalesce(MIN(received_ms), 0) FROM events)",
                         error);
    if (query == nullptr) {
        return false;
    }
    if (!query->Step()) {
        error = lease.db().LastError();
        return false;
    }
    stats.events = query->Int(0);
    stats.issues = query->Int(1);
    stats.hosts = query->Int(2);
    stats.databaseBytes = query->Int(3);
    stats.blobBytes = query->Int(4);
    stats.oldestEventMs = query->Int(5);
    return true;
}

// Counts the events grouped by a version lower than the given one; those of that version itself
// are not included. A result of 0 means that no event is behind it.
bool SqliteStore::CountGroupedBefore(int version, int64_t& count, std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query =
        Prepare(lease.db(), "SELECT COUNT(*) FROM events WHERE grouping_version < ?1", error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, static_cast<int64_t>(version));
    if (!query->Step()) {
        error = lease.db().LastError();
        return false;
    }
    count = query->Int(0);
    return true;
}

// Returns text in each case: SQLite's single word "ok" for a sound database, its findings joined
// by "; " otherwise, or the reason why the check could not run. Callers have to compare with "ok",
// since an empty text is not the sign of success.
std::string SqliteStore::IntegrityCheck()
{
    std::string error;
    ReaderLease lease(*this, error);
    if (!lease) {
        return error;
    }
    auto query = Prepare(lease.db(), "PRAGMA integrity_check", error);
    if (query == nullptr) {
        return error;
    }
    std::string found;
    while (query->Step()) {
        found += (found.empty() ? "" : "; ") + query->Text(0);
    }
    return query->ok() ? found : lease.db().LastError();
}

// Choosing the alerts and marking them as taken happen in one transaction, so two claims do not
// get the same alert while its lease runs.
bool SqliteStore::ClaimAlerts(const std::string& channel, int64_t nowMs, int64_t leaseMs, int limit,
                              std::vector<OutboxAlert>& alerts, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    if (!SqliteClaimAlerts(m_writer, channel, nowMs, leaseMs, limit, alerts, error)) {
        return false;
    }
    if (!transaction.Commit(error)) {
        // Without the commit the alerts are not claimed, and another caller may get them. The list
        // is emptied so that nothing is sent on the strength of a claim that was undone.
        alerts.clear();
        return false;
    }
    return true;
}

bool SqliteStore::FinishAlert(int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                              const std::string& why, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return SqliteFinishAlert(m_writer, id, sent, nowMs, retryMs, why, error);
}

bool SqliteStore::ListAlerts(const AlertFilter& filter, std::vector<OutboxAlert>& alerts,
                             std::string& error)
{
    ReaderLease reader(*this, error);
    // If no reader could be had, error is set by the lease already and the second part is not
    // evaluated.
    return reader && SqliteListAlerts(reader.db(), filter, alerts, error);
}

bool SqliteStore::PruneAlertWindows(int64_t beforeMs, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    // The commit is reached just when the removal succeeded; otherwise the transaction ends
    // without it.
    return SqlitePruneAlertWindows(m_writer, beforeMs, error) && transaction.Commit(error);
}

bool SqliteStore::RemoveFinishedAlertsBefore(int64_t beforeMs, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return SqlitePruneFinishedAlerts(m_writer, beforeMs, error);
}
}  // namespace store::sqlite
