/*
 * Applies triage changes to issues and reads back their history and the figures per version. A
 * change runs as one transaction on the writer's connection: each issue's state is read, altered
 * by ApplyTriageChange, stored again and noted in issue_history. The queries lease a reader,
 * gather rows into the caller's vectors and, where the SQL sets no order, leave sorting and
 * summing to functions shared outside this class. The helpers at the top report a failure by
 * setting error and returning false or null.
 */
#include <limits>
#include <mutex>

#include "ReleaseFigures.h"
#include "SqliteReaderLease.h"
#include "SqliteStore.h"
#include "TriageRules.h"

// Triage changes, issue histories and the versions' figures in the
// embedded store: reads on a reader connection, writes on the writer's.
namespace store::sqlite {

namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// Null means the SQL could not be prepared, with the reason already in error, so callers test the
// result before they bind anything.
std::unique_ptr<SqliteStatement> Statement(SqliteDatabase& db, const char* sql, std::string& error)
{
    std::unique_ptr<SqliteStatement> statement = db.Prepare(sql);
    if (statement == nullptr) {
        error = "cannot prepare a statement: " + db.LastError();
    }
    return statement;
}

// Takes the statement by reference so that a chain of Bind calls can be passed straight in, as
// WriteState and AddHistory do.
bool Ran(SqliteDatabase& db, SqliteStatement& statement, std::string& error)
{
    if (!statement.Run()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// Step returns false both after the last row and on an error, and ok() tells the two apart. Call
// this after a Step loop; without it a read that broke off halfway would pass for a complete one.
bool Finished(SqliteDatabase& db, const SqliteStatement& statement, std::string& error)
{
    if (!statement.ok()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// The issue's triage columns; found false when there is no such issue.
bool ReadState(SqliteDatabase& db, int64_t id, TriageState& state, bool& found, std::string& error)
{
    auto read = Statement(db,
                          "SELECT status, regression, resolved_ms, resolved_version, "
                          "regressed_version, until_ms, until_count, assignee, event_count "
                          "FROM issues WHERE id = ?1",
                          error);
    if (read == nullptr) {
        return false;
    }
    read->Bind(1, id);
    found = read->Step();
    // A missing issue is not a failure: Finished then returns true and the caller sees found as
    // false, with state left as it was passed in.
    if (!found) {
        return Finished(db, *read, error);
    }
    // Column indexes count from 0 in the order of the SELECT list, while bound parameters count
    // from 1. A column inserted into the middle of the list shifts every index after it.
    state.status = read->Text(0);
    state.regression = read->Int(1) != 0;
    state.resolvedMs = read->Int(2);
    state.resolvedInVersion = read->Text(3);
    state.regressedInVersion = read->Text(4);
    state.untilMs = read->Int(5);
    state.untilCount = read->Int(6);
    state.assignee = read->Text(7);
    // Loaded so that a change can be judged against the current count. WriteState leaves
    // event_count out, since triage does not alter how many events an issue has.
    state.count = read->Int(8);
    return true;
}

// Writes the whole triage state, not just what changed. The state must therefore come from
// ReadState under the same lock, or columns the change never touched would be overwritten with
// other values.
bool WriteState(SqliteDatabase& db, int64_t id, const TriageState& state, std::string& error)
{
    auto write = Statement(db,
                           "UPDATE issues SET status = ?2, regression = ?3, resolved_ms = ?4, "
                           "resolved_version = ?5, regressed_version = ?6, until_ms = ?7, "
                           "until_count = ?8, assignee = ?9 WHERE id = ?1",
                           error);
    return write != nullptr && Ran(db,
                                   write->Bind(1, id)
                                       .Bind(2, state.status)
                                       .Bind(3, static_cast<int64_t>(state.regression ? 1 : 0))
                                       .Bind(4, state.resolvedMs)
                                       .Bind(5, state.resolvedInVersion)
                                       .Bind(6, state.regressedInVersion)
                                       .Bind(7, state.untilMs)
                                       .Bind(8, state.untilCount)
                                       .Bind(9, state.assignee),
                                   error);
}

// The time is the one in the change, not the clock's, so all issues of one TriageIssues call share
// it. The detail is passed separately because it is made anew for each issue.
bool AddHistory(SqliteDatabase& db, int64_t id, const TriageChange& change,
                const std::string& detail, std::string& error)
{
    auto add = Statement(db,
                         "INSERT INTO issue_history (issue_id, at_ms, actor, action, detail) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         error);
    return add != nullptr && Ran(db,
                                 add->Bind(1, id)
                                     .Bind(2, change.atMs)
                                     .Bind(3, change.actor)
                                     .Bind(4, change.action)
                                     .Bind(5, detail),
                                 error);
}

}  // namespace

// Unknown ids are skipped and not counted: for ids 4, 9 and 12 with no issue 9, changed ends as 2.
// An id given twice is applied twice, the second time to the state the first pass wrote.
bool SqliteStore::TriageIssues(const std::vector<int64_t>& ids, const TriageChange& change,
                               int64_t& changed, std::string& error)
{
    changed = 0;
    // Taken before the transaction begins and, being declared first, released after the
    // transaction object is gone, so no other user of m_writer can slip in between.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = "cannot begin a transaction: " + m_writer.LastError();
        return false;
    }
    for (const int64_t id : ids) {
        TriageState state;
        bool found = false;
        if (!ReadState(m_writer, id, state, found, error)) {
            return false;
        }
        if (!found) {
            continue;
        }
        std::string detail;
        // The order matters: the change alters state and fills detail, which the two writes then
        // store. A refusal or failed write returns before Commit, so the batch is not committed in
        // part.
        if (!ApplyTriageChange(change, state, detail, error) ||
            !WriteState(m_writer, id, state, error) ||
            !AddHistory(m_writer, id, change, detail, error)) {
            return false;
        }
        ++changed;
    }
    // Nothing counts as changed until the commit succeeds, hence the reset on failure.
    if (!transaction.Commit(error)) {
        changed = 0;
        return false;
    }
    return true;
}

bool SqliteStore::IssueHistory(int64_t issueId, std::vector<IssueHistoryRow>& rows,
                               std::string& error)
{
    rows.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    // Ordered by row id, which gives the order of recording even where several entries carry the
    // same at_ms.
    auto query = Statement(lease.db(),
                           "SELECT id, issue_id, at_ms, actor, action, detail FROM issue_history "
                           "WHERE issue_id = ?1 ORDER BY id",
                           error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, issueId);
    while (query->Step()) {
        rows.push_back({query->Int(0), query->Int(1), query->Int(2), query->Text(3), query->Text(4),
                        query->Text(5)});
    }
    // After a failure the rows read so far stay in the vector, so callers must go by the return
    // value.
    return Finished(lease.db(), *query, error);
}

bool SqliteStore::IssueVersionCounts(int64_t issueId, std::vector<VersionCount>& versions,
                                     std::string& error)
{
    versions.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(
        lease.db(), "SELECT version, event_count FROM issue_versions WHERE issue_id = ?1", error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, issueId);
    while (query->Step()) {
        versions.push_back({query->Text(0), query->Int(1)});
    }
    if (!Finished(lease.db(), *query, error)) {
        return false;
    }
    // The query has no ORDER BY, so the order comes from here, once the read is known to be
    // complete.
    SortVersionCounts(versions);
    return true;
}

// The time range limits only days; versions is built from the stored counts over the issues' whole
// life.
bool SqliteStore::VersionSummary(int64_t sinceMs, int64_t untilMs,
                                 std::vector<VersionRow>& versions, std::vector<VersionDay>& days,
                                 std::string& error)
{
    versions.clear();
    days.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    SqliteDatabase& db = lease.db();
    std::vector<IssueVersionEvents> rows;
    auto perIssue =
        Statement(db, "SELECT issue_id, version, event_count FROM issue_versions", error);
    if (perIssue == nullptr) {
        return false;
    }
    while (perIssue->Step()) {
        rows.push_back({perIssue->Int(0), perIssue->Text(1), perIssue->Int(2)});
    }
    if (!Finished(db, *perIssue, error)) {
        return false;
    }
    // One entry for each issue now marked as regressed, so a version that brought back three
    // issues appears three times.
    std::vector<std::string> regressed;
    auto reopened =
        Statement(db, "SELECT regressed_version FROM issues WHERE regression <> 0", error);
    if (reopened == nullptr) {
        return false;
    }
    while (reopened->Step()) {
        regressed.push_back(reopened->Text(0));
    }
    if (!Finished(db, *reopened, error)) {
        return false;
    }
    versions = SummariseVersions(rows, regressed);
    // Subtracting the remainder gives the start of the UTC day: 90000000 less its remainder
    // 3600000 is 86400000, the start of the second day after the epoch. Days without events yield
    // no row.
    auto perDay = Statement(db,
                            "SELECT client_version, received_ms - (received_ms % ?3) AS day, "
                            "COUNT(*) FROM events WHERE received_ms >= ?1 AND received_ms < ?2 "
                            "GROUP BY client_version, day",
                            error);
    if (perDay == nullptr) {
        return false;
    }
    // An untilMs of 0 means no upper end. The range includes sinceMs and excludes untilMs, so
    // adjoining ranges count no event twice.
    perDay->Bind(1, sinceMs)
        .Bind(2, untilMs != 0 ? untilMs : std::numeric_limits<int64_t>::max())
        .Bind(3, kDayMs);
    while (perDay->Step()) {
        days.push_back({perDay->Text(0), perDay->Int(1), perDay->Int(2)});
    }
    if (!Finished(db, *perDay, error)) {
        return false;
    }
    SortVersionDays(days);
    return true;
}

}  // namespace store::sqlite
