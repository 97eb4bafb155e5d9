#include "PostgresPartitions.h"

#include <algorithm>
#include <set>

#include "PostgresConnection.h"
#include "StoreRules.h"

namespace store::postgres {

namespace {

// An int array literal for "= ANY(...)": digits, minus signs and commas only.
std::string IdArray(const std::vector<int64_t>& ids)
{
    std::string text = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    return text + "}";
}

// The events of the span, as a FROM item: the partitioning column's range
// alone lets the planner read the one table.
std::string SpanRows(PgParams& params, int64_t fromMs, int64_t toMs)
{
    return "events WHERE received_ms >= " + params.Int(fromMs) + " AND received_ms < " +
           params.Int(toMs);
}

// A table's name as the catalog gave it, quoted; the names the schema makes
// are letters, digits and underscores.
bool QuotedName(const std::string& name, std::string& quoted)
{
    if (name.empty() || name.size() > 63) {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) {
            return false;
        }
    }
    quoted = "\"" + name + "\"";
    return true;
}

// Subtracts the span's counts from a figure table, grouped by its key;
// rows left at zero or below go. key: the figure table's columns matched to
// the span's (alias a); what the span's rows group by. The deleted rows'
// issue ids are returned when returning is set.
std::string SubtractStatement(const std::string& table, const std::string& spanColumns,
                              const std::string& spanRows, const std::string& match,
                              const std::string& tail)
{
    return "WITH a AS (SELECT " + spanColumns + ", count(*) AS n FROM " + spanRows + " GROUP BY " +
           spanColumns + "), d AS (DELETE FROM " + table + " t USING a WHERE " + match +
           " AND t.event_count <= a.n RETURNING t.*), u AS (UPDATE " + table +
           " t SET event_count = t.event_count - a.n FROM a WHERE " + match +
           " AND t.event_count > a.n RETURNING 1) " + tail;
}

bool RunAll(PgConnection& connection, const std::vector<std::string>& statements,
            std::vector<PgParams>& params, std::string& error)
{
    for (size_t i = 0; i < statements.size(); ++i) {
        if (!connection.Run(statements[i], params[i], nullptr, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t DayOf(int64_t ms)
{
    return ms / kDayMs - (ms % kDayMs < 0 ? 1 : 0);
}

std::vector<int64_t> MissingDays(const std::vector<int64_t>& times, const std::set<int64_t>& known)
{
    std::set<int64_t> seen;
    std::vector<int64_t> missing;
    for (const int64_t ms : times) {
        const int64_t day = DayOf(ms);
        if (known.count(day) == 0 && seen.insert(day).second) {
            missing.push_back(ms);
        }
    }
    return missing;
}

bool MakeDayTables(PgConnection& connection, const std::vector<int64_t>& times, std::string& error)
{
    if (times.empty()) {
        return true;
    }
    PgParams params;
    return connection.Run("SELECT events_partition(t) FROM unnest(" + params.Text(IdArray(times)) +
                              "::bigint[]) AS t",
                          params, nullptr, error);
}

std::string IdList(PgParams& params, const std::vector<int64_t>& ids)
{
    return "(SELECT " + params.Text(IdArray(ids)) + "::bigint[])::bigint[]";
}

std::string HourOf(const std::string& column)
{
    const std::string width = std::to_string(kHourMs);
    const std::string down = column + " - (" + column + " % " + width + ")";
    // As FloorTo: the lowest hours have no floor below them to go to.
    return "(CASE WHEN " + column + " % " + width + " < 0 AND " + down +
           " < -9223372036854775807 - 1 + " + width + " THEN " + down + " ELSE " + column +
           " - ((" + column + " % " + width + ") + " + width + ") % " + width + " END)";
}

bool ListDayTables(PgConnection& connection, std::vector<DayTable>& tables, std::string& error)
{
    tables.clear();
    // The bounds as the catalog shows them: FOR VALUES FROM ('a') TO ('b'),
    // MINVALUE and MAXVALUE for the ends of the line.
    const char* const sql =
        "SELECT c.relname, coalesce((regexp_match(b, 'FROM \\(''?(-?[0-9]+)'))[1]::bigint,"
        " -9223372036854775808), coalesce((regexp_match(b, 'TO \\(''?(-?[0-9]+)'))[1]::bigint,"
        " 9223372036854775807) AS high FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid,"
        " pg_get_expr(c.relpartbound, c.oid) AS b WHERE i.inhparent = 'events'::regclass"
        " ORDER BY 2, 3";
    PgResult rows;
    if (!connection.Run(sql, PgParams(), &rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        tables.push_back({PgText(rows, i, 0), PgInt(rows, i, 1), PgInt(rows, i, 2)});
    }
    return true;
}

bool SpanEnd(PgConnection& connection, int64_t fromMs, int64_t toMs, int64_t rows, int64_t& endMs,
             std::string& error)
{
    PgParams params;
    PgResult result;
    if (!connection.Run("SELECT received_ms FROM " + SpanRows(params, fromMs, toMs) +
                            " ORDER BY received_ms OFFSET " + params.Int(rows) + " LIMIT 1",
                        params, &result, error)) {
        return false;
    }
    endMs = PgRows(result) == 0 ? toMs : PgInt(result, 0, 0);
    // Rows enough at one millisecond: all of them go together.
    if (endMs <= fromMs) {
        endMs = fromMs + 1;
    }
    return true;
}

bool RemoveSpan(PgConnection& connection, const DayTable& table, int64_t fromMs, int64_t toMs,
                bool dropTable, int lockMs, RemovedSpan& span, std::string& error)
{
    span = RemovedSpan{};
    std::string name;
    if (!QuotedName(table.name, name)) {
        error = "unexpected name of an events table: " + table.name;
        return false;
    }
    PgParams bound;
    PgResult rows;
    // Writers into the span's table wait (an old journal's import, a
    // server's clock far behind); the others and readers go on.
    if (!connection.Run(
            "SELECT set_config('lock_timeout', " + bound.Text(std::to_string(lockMs)) + ", true)",
            bound, nullptr, error) ||
        !connection.Run("LOCK TABLE " + name + " IN SHARE MODE", error)) {
        return false;
    }
    {
        // Issue rows first, in fingerprint order, as every writer takes them.
        PgParams params;
        if (!connection.Run("SELECT id FROM issues WHERE id IN (SELECT issue_id FROM " +
                                SpanRows(params, fromMs, toMs) +
                                ") ORDER BY fingerprint FOR UPDATE",
                            params, &rows, error)) {
            return false;
        }
        for (int i = 0; i < PgRows(rows); ++i) {
            span.issues.push_back(PgInt(rows, i, 0));
        }
    }
    {
        PgParams params;
        if (!connection.Run("SELECT DISTINCT blob_sha256 FROM " + SpanRows(params, fromMs, toMs) +
                                " AND blob_sha256 <> ''",
                            params, &rows, error)) {
            return false;
        }
        for (int i = 0; i < PgRows(rows); ++i) {
            span.blobs.push_back(PgText(rows, i, 0));
        }
    }
    // The figures less the span's share. An issue's host count falls by the
    // hosts it has no event of any more; an issue left without events goes.
    std::vector<PgParams> params(6);
    const std::vector<std::string> statements = {
        SubtractStatement(
            "issue_hosts", "issue_id, host_id", SpanRows(params[0], fromMs, toMs),
            "t.issue_id = a.issue_id AND t.host_id = a.host_id",
            "UPDATE issues i SET host_count = greatest(i.host_count - c.n, 0) FROM (SELECT"
            " issue_id, count(*) AS n FROM d GROUP BY issue_id) c"
            " WHERE i.id = c.issue_id"),
        SubtractStatement(
            "issue_versions", "issue_id, client_version",
            SpanRows(params[1], fromMs, toMs) + " AND client_version <> ''::bytea",
            "t.issue_id = a.issue_id AND sha256(t.version) = sha256(a.client_version)", "SELECT 1"),
        SubtractStatement("issue_hours", "issue_id, hour_ms",
                          "(SELECT issue_id, " + HourOf("received_ms") + " AS hour_ms FROM " +
                              SpanRows(params[2], fromMs, toMs) + ") s",
                          "t.issue_id = a.issue_id AND t.hour_ms = a.hour_ms", "SELECT 1"),
        SubtractStatement("host_kinds", "host_id, kind", SpanRows(params[3], fromMs, toMs),
                          "t.host_id = a.host_id AND t.kind = a.kind", "SELECT 1"),
        "UPDATE issues i SET event_count = greatest(i.event_count - a.n, 0) FROM (SELECT"
        " issue_id, count(*) AS n FROM " +
            SpanRows(params[4], fromMs, toMs) + " GROUP BY issue_id) a WHERE i.id = a.issue_id",
        "SELECT count(*) FROM " + SpanRows(params[5], fromMs, toMs),
    };
    if (!RunAll(connection, std::vector<std::string>(statements.begin(), statements.end() - 1),
                params, error) ||
        !connection.Run(statements.back(), params.back(), &rows, error)) {
        return false;
    }
    span.removed = PgInt(rows, 0, 0);
    PgParams removal;
    const std::string remove =
        dropTable ? "DROP TABLE " + name : "DELETE FROM " + SpanRows(removal, fromMs, toMs);
    if (!connection.Run(remove, removal, nullptr, error)) {
        return false;
    }
    if (span.issues.empty()) {
        return true;
    }
    // An issue left without events goes; one whose first event went starts
    // at the first that stays: in its first hour left, one probe of that
    // hour's table.
    PgParams empty;
    PgParams first;
    return connection.Run("DELETE FROM issues i WHERE i.id = ANY(" + IdList(empty, span.issues) +
                              ") AND i.event_count = 0 AND NOT EXISTS (SELECT 1 FROM"
                              " events e WHERE e.issue_id = i.id)",
                          empty, nullptr, error) &&
           connection.Run(
               "UPDATE issues i SET first_seen_ms = f.first FROM (SELECT h.issue_id, (SELECT"
               " min(e.received_ms) FROM events e WHERE e.issue_id = h.issue_id AND"
               " e.received_ms >= h.hour_ms AND e.received_ms < h.hour_ms + " +
                   std::to_string(kHourMs) +
                   ") AS first FROM (SELECT issue_id, min(hour_ms) AS hour_ms FROM issue_hours"
                   " WHERE issue_id = ANY(" +
                   IdList(first, span.issues) +
                   ") GROUP BY issue_id) h) f WHERE i.id = f.issue_id" +
                   " AND f.first IS NOT NULL AND i.first_seen_ms < " + first.Int(toMs),
               first, nullptr, error);
}

}  // namespace store::postgres
