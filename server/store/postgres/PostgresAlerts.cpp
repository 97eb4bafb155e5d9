/*
 * Counts events and hosts per alert window and carries each queued alert through an outbox table,
 * with one SQL statement per call. The transaction methods read an issue's state, bump and total
 * the window counters and insert outbox rows, all on the caller's connection. The free functions
 * then move a row along: a claim turns 'pending' into 'sending' under a lease, and finishing turns
 * that into 'sent', 'failed' or 'pending' again. Nothing here begins or commits, so how long locks
 * are held and what is rolled back together is up to the caller.
 */
#include "PostgresAlerts.h"

#include <algorithm>

namespace store::postgres {

namespace {

// PgReadAlerts reads these by position, so a column added or moved here must change its indexes
// too. Both the claim's RETURNING and the list query use this text.
const char kAlertColumns[] =
    "id, alert_key, rule, trigger_kind, channel, issue_id, event_id, fired_ms, payload, status, "
    "attempts, next_attempt_ms, sent_ms, last_error";

}  // namespace

// Replaces whatever the vector held; a result with no rows leaves it empty.
void PgReadAlerts(const PgResult& result, std::vector<OutboxAlert>& alerts)
{
    alerts.clear();
    for (int row = 0; row < PgRows(result); ++row) {
        OutboxAlert alert;
        alert.id = PgInt(result, row, 0);
        alert.key = PgText(result, row, 1);
        alert.rule = PgText(result, row, 2);
        alert.trigger = PgText(result, row, 3);
        alert.channel = PgText(result, row, 4);
        alert.issueId = PgInt(result, row, 5);
        alert.eventId = PgInt(result, row, 6);
        alert.firedMs = PgInt(result, row, 7);
        alert.payload = PgText(result, row, 8);
        alert.status = PgText(result, row, 9);
        alert.attempts = PgInt(result, row, 10);
        alert.nextAttemptMs = PgInt(result, row, 11);
        alert.sentMs = PgInt(result, row, 12);
        alert.lastError = PgText(result, row, 13);
        alerts.push_back(std::move(alert));
    }
}

bool PgAlertTransaction::IssueState(int64_t issueId, IssueAlertState& state, std::string& error)
{
    PgParams params;
    const std::string sql =
        "SELECT event_count, regression, resolved_ms FROM issues WHERE id = " + params.Int(issueId);
    PgResult result;
    if (!m_connection.Run(sql, params, &result, error)) {
        return false;
    }
    // A missing issue is an error, not a zero count: the caller gets false and state is left as it
    // was.
    if (PgRows(result) != 1) {
        error = "the batch's issue " + std::to_string(issueId) + " is not there";
        return false;
    }
    state.count = PgInt(result, 0, 0);
    state.regression = PgBool(result, 0, 1);
    state.resolvedMs = PgInt(result, 0, 2);
    return true;
}

// Adds to one bucket and totals the window in a single statement. The outer SELECT sees the table
// as it was before the upsert, so the touched bucket is left out of the sum and its new count is
// taken from b. With buckets 100 and 200 holding 4 and 5, adding 2 to 200 since 100 gives 4 + 7 =
// 11. The touched bucket counts even when it is older than sinceMs.
bool PgAlertTransaction::CountEvents(const std::string& window, int64_t bucketMs, int64_t add,
                                     int64_t sinceMs, int64_t& total, std::string& error)
{
    PgParams params;
    // The placeholder carries its own number, so it can stand in the text twice while the value is
    // bound once.
    const std::string key = params.Text(window);
    const std::string sql =
        "WITH b AS (INSERT INTO alert_windows AS w (window_key, bucket_ms, event_count) VALUES (" +
        key + ", " + params.Int(bucketMs) + ", " + params.Int(add) +
        ") ON CONFLICT (window_key, bucket_ms) DO UPDATE SET event_count = w.event_count + "
        "EXCLUDED.event_count RETURNING bucket_ms, event_count) "
        "SELECT coalesce((SELECT sum(event_count) FROM alert_windows WHERE window_key = " +
        key + " AND bucket_ms >= " + params.Int(sinceMs) +
        " AND bucket_ms <> (SELECT bucket_ms FROM b)), 0) + (SELECT event_count FROM b)";
    PgResult result;
    if (!m_connection.Run(sql, params, &result, error) || PgRows(result) != 1) {
        error = "cannot count an alert window: " + error;
        return false;
    }
    total = PgInt(result, 0, 0);
    return true;
}

// Records the host, then counts the distinct hosts seen since sinceMs. GREATEST keeps an event
// that arrives late from moving a host back: with 500 stored, seenMs 300 and sinceMs 400, the row
// stays at 500 and the host still counts.
bool PgAlertTransaction::CountHosts(const std::string& window, const std::string& host,
                                    int64_t seenMs, int64_t sinceMs, int64_t& hosts,
                                    std::string& error)
{
    PgParams params;
    const std::string key = params.Text(window);
    const std::string hostKey = params.Text(host);
    const std::string since = params.Int(sinceMs);
    // The statement's own insert is not seen by its SELECT: the host is
    // counted apart when the row it read does not count it already.
    const std::string sql =
        "WITH t AS (INSERT INTO alert_window_hosts AS h (window_key, host_key, last_seen_ms) "
        "VALUES (" +
        key + ", " + hostKey + ", " + params.Int(seenMs) +
        ") ON CONFLICT (window_key, host_key) DO UPDATE SET last_seen_ms = "
        "GREATEST(h.last_seen_ms, EXCLUDED.last_seen_ms) RETURNING last_seen_ms) "
        "SELECT (SELECT count(*) FROM alert_window_hosts WHERE window_key = " +
        key + " AND last_seen_ms >= " + since + " AND host_key <> " + hostKey +
        ") + (SELECT count(*) FROM t WHERE last_seen_ms >= " + since + ")";
    PgResult result;
    if (!m_connection.Run(sql, params, &result, error) || PgRows(result) != 1) {
        error = "cannot count an alert window's hosts: " + error;
        return false;
    }
    hosts = PgInt(result, 0, 0);
    return true;
}

// Queues an alert at most once per key and channel: a duplicate changes nothing and still returns
// true. The row starts as 'pending' with no attempts whatever the passed alert says of them, and
// is due from firedMs on.
bool PgAlertTransaction::Queue(const OutboxAlert& alert, std::string& error)
{
    PgParams params;
    const std::string fired = params.Int(alert.firedMs);
    const std::string sql =
        "INSERT INTO alert_outbox (alert_key, channel, rule, trigger_kind, issue_id, event_id, "
        "fired_ms, payload, status, attempts, next_attempt_ms, claimed_until_ms, sent_ms, "
        "last_error) VALUES (" +
        params.Text(alert.key) + ", " + params.Text(alert.channel) + ", " +
        params.Text(alert.rule) + ", " + params.Text(alert.trigger) + ", " +
        params.Int(alert.issueId) + ", " + params.Int(alert.eventId) + ", " + fired + ", " +
        params.Text(alert.payload) + ", 'pending', 0, " + fired +
        ", 0, 0, '') ON CONFLICT (alert_key, channel) DO NOTHING";
    if (!m_connection.Run(sql, params, nullptr, error)) {
        error = "cannot queue an alert: " + error;
        return false;
    }
    return true;
}

// Takes due rows of one channel, including 'sending' rows whose lease ran out, so an alert whose
// sender died is picked up again. With nowMs 1000 and leaseMs 500 a row is held until 1500: a
// claim at 1499 passes it by, one at 1500 takes it. The attempt is counted here and not on
// finishing, so a sender that dies has used one up.
bool PgClaimAlerts(PgConnection& connection, const std::string& channel, int64_t nowMs,
                   int64_t leaseMs, int limit, std::vector<OutboxAlert>& alerts, std::string& error)
{
    PgParams params;
    const std::string now = params.Int(nowMs);
    const std::string sql =
        "UPDATE alert_outbox SET status = 'sending', attempts = attempts + 1, claimed_until_ms = " +
        params.Int(nowMs + leaseMs) +
        " WHERE id IN (SELECT id FROM alert_outbox WHERE channel = " + params.Text(channel) +
        " AND status IN ('pending', 'sending') AND "
        "next_attempt_ms <= " +
        now + " AND claimed_until_ms <= " + now + " ORDER BY id LIMIT " + params.Int(limit) +
        " FOR UPDATE SKIP LOCKED) RETURNING " + kAlertColumns;
    PgResult result;
    if (!connection.Run(sql, params, &result, error)) {
        alerts.clear();
        return false;
    }
    PgReadAlerts(result, alerts);
    // The inner ORDER BY only chooses which rows are taken; RETURNING promises no order, so the
    // oldest ids are put first here.
    std::sort(alerts.begin(), alerts.end(),
              [](const OutboxAlert& a, const OutboxAlert& b) { return a.id < b.id; });
    return true;
}

// Closes an attempt and clears its lease. retryMs is a point in time, not a delay, and 0 means no
// further try: sent gives 'sent', otherwise 0 gives 'failed' and any other value gives 'pending',
// due at that time. A row that is no longer 'sending' is left alone, and the call still returns
// true.
bool PgFinishAlert(PgConnection& connection, int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                   const std::string& why, std::string& error)
{
    PgParams params;
    const std::string delivered = params.Bool(sent);
    const std::string retry = params.Int(retryMs);
    const std::string sql =
        "UPDATE alert_outbox SET status = CASE WHEN " + delivered + " THEN 'sent' WHEN " + retry +
        " = 0 THEN 'failed' ELSE 'pending' END, sent_ms = CASE WHEN " + delivered + " THEN " +
        params.Int(nowMs) + " ELSE sent_ms END, next_attempt_ms = CASE WHEN " + retry +
        " = 0 THEN next_attempt_ms ELSE " + retry +
        " END, claimed_until_ms = 0, last_error = " + params.Text(why) +
        " WHERE id = " + params.Int(id) + " AND status = 'sending'";
    return connection.Run(sql, params, nullptr, error);
}

// PostgreSQL runs the DELETE in the WITH to its end although the main statement never reads from
// it, so one round trip prunes both tables. Rows stamped exactly beforeMs stay.
bool PgPruneAlertWindows(PgConnection& connection, int64_t beforeMs, std::string& error)
{
    PgParams params;
    const std::string before = params.Int(beforeMs);
    return connection.Run("WITH w AS (DELETE FROM alert_windows WHERE bucket_ms < " + before +
                              " RETURNING 1) DELETE FROM alert_window_hosts WHERE last_seen_ms < " +
                              before,
                          params, nullptr, error);
}

// Age is measured from when the alert fired, not from when it was sent. Rows still 'pending' or
// 'sending' stay however old they are.
bool PgPruneFinishedAlerts(PgConnection& connection, int64_t beforeMs, std::string& error)
{
    PgParams params;
    return connection.Run(
        "DELETE FROM alert_outbox WHERE status IN ('sent', 'failed') AND fired_ms < " +
            params.Int(beforeMs),
        params, nullptr, error);
}

// Pages backwards by id: beforeId 0 starts at the newest row, and passing the last id of a page
// gives the next one. The limit is held to 1..1000, so 0 asks for one row and 5000 for 1000. The
// text is only valid with the params filled here.
std::string PgListAlertsSql(const AlertFilter& filter, PgParams& params)
{
    const std::string before = params.Int(filter.beforeId);
    return std::string("SELECT ") + kAlertColumns + " FROM alert_outbox WHERE (" + before +
           " = 0 OR id < " + before + ") ORDER BY id DESC LIMIT " +
           params.Int(std::max(1, std::min(filter.limit, 1000)));
}

}  // namespace store::postgres
