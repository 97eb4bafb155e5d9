/*
 * Applies triage changes to issues in PostgreSQL and reads back their history and per-version
 * figures. A change runs inside one transaction: each issue's row is locked and loaded into a
 * TriageState, ApplyTriageChange alters that copy, and WriteState stores it together with a
 * history row. The read methods clear their output vectors first, run their queries, then copy the
 * result rows out by column position. Functions return false with an error text on failure, and a
 * missing issue is not a failure.
 */
#include <algorithm>
#include <limits>

#include "PostgresConnection.h"
#include "PostgresStore.h"
#include "ReleaseFigures.h"
#include "TriageRules.h"

// Triage changes, issue histories and the versions' figures on the
// database server.
namespace store::postgres {

namespace {

// Milliseconds in a day, 86,400,000; VersionSummary cuts receive times into days with it.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// The issue's triage columns, its row locked for the change; found false
// when there is no such issue.
bool LockState(PgConnection& connection, int64_t id, TriageState& state, bool& found,
               std::string& failure)
{
    PgParams params;
    PgResult rows;
    // FOR UPDATE holds the row until the surrounding transaction ends, so this must run on the
    // same connection and in the same transaction as WriteState. Otherwise another change could
    // slip in between the read and the write.
    if (!connection.Run("SELECT status, regression, resolved_ms, resolved_version,"
                        " regressed_version, until_ms, until_count, assignee, event_count"
                        " FROM issues WHERE id = " +
                            params.Int(id) + " FOR UPDATE",
                        params, &rows, failure)) {
        return false;
    }
    found = PgRows(rows) == 1;
    // No row still returns true and leaves state as it was, so a caller must test found before
    // using state.
    if (!found) {
        return true;
    }
    // The column numbers follow the SELECT list above; the two have to change together.
    state.status = PgText(rows, 0, 0);
    state.regression = PgBool(rows, 0, 1);
    state.resolvedMs = PgInt(rows, 0, 2);
    state.resolvedInVersion = PgBytes(rows, 0, 3);
    state.regressedInVersion = PgBytes(rows, 0, 4);
    state.untilMs = PgInt(rows, 0, 5);
    state.untilCount = PgInt(rows, 0, 6);
    state.assignee = PgText(rows, 0, 7);
    state.count = PgInt(rows, 0, 8);
    return true;
}

// Stores the state and its history row in a single statement. The INSERT selects from the rows the
// UPDATE returned, so an id that matches no issue writes no history either.
bool WriteState(PgConnection& connection, int64_t id, const TriageState& state,
                const TriageChange& change, const std::string& detail, std::string& failure)
{
    PgParams params;
    const std::string issue = params.Int(id);
    const std::string sql =
        "WITH u AS (UPDATE issues SET status = " + params.Text(state.status) +
        ", regression = " + params.Bool(state.regression) +
        ", resolved_ms = " + params.Int(state.resolvedMs) +
        ", resolved_version = " + params.Bytes(state.resolvedInVersion) +
        ", regressed_version = " + params.Bytes(state.regressedInVersion) +
        ", until_ms = " + params.Int(state.untilMs) +
        ", until_count = " + params.Int(state.untilCount) +
        ", assignee = " + params.Text(state.assignee) + " WHERE id = " + issue +
        " RETURNING id) INSERT INTO issue_history (issue_id, at_ms, actor, action, detail)"
        " SELECT id, " +
        params.Int(change.atMs) + ", " + params.Text(change.actor) + ", " +
        params.Text(change.action) + ", " + params.Bytes(detail) + " FROM u";
    return connection.Run(sql, params, nullptr, failure);
}

}  // namespace

// Applies one change to many issues, all in one transaction. Ids without an issue are skipped and
// not counted; a failure on one issue fails the whole call and leaves changed at 0.
bool PostgresStore::TriageIssues(const std::vector<int64_t>& ids, const TriageChange& change,
                                 int64_t& changed, std::string& error)
{
    changed = 0;
    // Locked in id order, so that two bulk changes cannot wait on each other.
    std::vector<int64_t> sorted = ids;
    // unique only drops neighbours that are equal, so the sort must come first. Ids 7, 3, 7 become
    // 3, 7, and issue 7 gets one history row and counts once.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    int64_t count = 0;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Starts from zero on each run of the body, so a repeated run would not add to an earlier
        // count.
        count = 0;
        for (const int64_t id : sorted) {
            TriageState state;
            bool found = false;
            if (!LockState(connection, id, state, found, failure)) {
                return false;
            }
            if (!found) {
                continue;
            }
            std::string detail;
            // WriteState is reached only when ApplyTriageChange accepted the change; detail
            // carries what it produced into the history row.
            if (!ApplyTriageChange(change, state, detail, failure) ||
                !WriteState(connection, id, state, change, detail, failure)) {
                return false;
            }
            ++count;
        }
        return true;
    };
    if (!Transaction(body, error)) {
        return false;
    }
    // Handed to the caller only once the transaction has succeeded.
    changed = count;
    return true;
}

bool PostgresStore::IssueHistory(int64_t issueId, std::vector<IssueHistoryRow>& rows,
                                 std::string& error)
{
    rows.clear();
    PgParams params;
    PgResult result;
    // Ordered by id, so rows come back in ascending id order whatever their at_ms says. An issue
    // without history gives an empty list and true.
    if (!Query("SELECT id, issue_id, at_ms, actor, action, detail FROM issue_history"
               " WHERE issue_id = " +
                   params.Int(issueId) + " ORDER BY id",
               params, result, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(result); ++i) {
        rows.push_back({PgInt(result, i, 0), PgInt(result, i, 1), PgInt(result, i, 2),
                        PgText(result, i, 3), PgText(result, i, 4), PgBytes(result, i, 5)});
    }
    return true;
}

bool PostgresStore::IssueVersionCounts(int64_t issueId, std::vector<VersionCount>& versions,
                                       std::string& error)
{
    versions.clear();
    PgParams params;
    PgResult result;
    if (!Query("SELECT version, event_count FROM issue_versions WHERE issue_id = " +
                   params.Int(issueId),
               params, result, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(result); ++i) {
        versions.push_back({PgBytes(result, i, 0), PgInt(result, i, 1)});
    }
    // The query asks for no order; SortVersionCounts decides it here.
    SortVersionCounts(versions);
    return true;
}

// Gathers totals per version and event counts per version and day. The time range limits only the
// daily counts; the totals and the regressed versions are read without any time limit.
bool PostgresStore::VersionSummary(int64_t sinceMs, int64_t untilMs,
                                   std::vector<VersionRow>& versions, std::vector<VersionDay>& days,
                                   std::string& error)
{
    versions.clear();
    days.clear();
    PgResult perIssue;
    PgResult reopened;
    PgResult perDay;
    const Body body = [&](PgConnection& connection, std::string& failure) {
        PgParams params;
        const std::string sql =
            "SELECT client_version, received_ms - (received_ms % " + params.Int(kDayMs) +
            ") AS day, count(*) FROM events WHERE received_ms >= " + params.Int(sinceMs) +
            " AND received_ms < " +
            params.Int(untilMs != 0 ? untilMs : std::numeric_limits<int64_t>::max()) +
            " GROUP BY client_version, day";
        // The three queries stop at the first that fails. Their results live outside the body, as
        // they are read only after the transaction has ended.
        return connection.Run("SELECT issue_id, version, event_count FROM issue_versions",
                              PgParams(), &perIssue, failure) &&
               connection.Run("SELECT regressed_version FROM issues WHERE regression", PgParams(),
                              &reopened, failure) &&
               connection.Run(sql, params, &perDay, failure);
    };
    if (!Transaction(body, error)) {
        return false;
    }
    std::vector<IssueVersionEvents> rows;
    for (int i = 0; i < PgRows(perIssue); ++i) {
        rows.push_back({PgInt(perIssue, i, 0), PgBytes(perIssue, i, 1), PgInt(perIssue, i, 2)});
    }
    std::vector<std::string> regressed;
    // One entry for each issue now marked as a regression, so a version appears as often as it has
    // such issues.
    for (int i = 0; i < PgRows(reopened); ++i) {
        regressed.push_back(PgBytes(reopened, i, 0));
    }
    versions = SummariseVersions(rows, regressed);
    for (int i = 0; i < PgRows(perDay); ++i) {
        days.push_back({PgBytes(perDay, i, 0), PgInt(perDay, i, 1), PgInt(perDay, i, 2)});
    }
    SortVersionDays(days);
    return true;
}

}  // namespace store::postgres
