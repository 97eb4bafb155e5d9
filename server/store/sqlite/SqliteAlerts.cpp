/*
 * Counts events and hosts in alert windows and carries alerts through an outbox table in SQLite.
 * The transaction's methods read an issue's state, update the window counts and queue alerts as
 * pending. A sender then claims due alerts for a limited time, which makes them sending, and
 * reports each one back as sent, failed or pending again. Pruning removes old window rows and
 * finished alerts. The functions here neither lock nor commit, so that is up to whoever owns the
 * connection.
 */
#include "SqliteAlerts.h"

#include <algorithm>

namespace store::sqlite {

namespace {

// Shared by the claim's RETURNING and the listing's SELECT. ReadAlert picks the values by
// position, so a change of order here must be made there too.
const char kAlertColumns[] =
    "id, alert_key, rule, trigger_kind, channel, issue_id, event_id, fired_ms, payload, status, "
    "attempts, next_attempt_ms, sent_ms, last_error";

void ReadAlert(const SqliteStatement& row, OutboxAlert& alert)
{
    alert.id = row.Int(0);
    alert.key = row.Text(1);
    alert.rule = row.Text(2);
    alert.trigger = row.Text(3);
    alert.channel = row.Text(4);
    alert.issueId = row.Int(5);
    alert.eventId = row.Int(6);
    alert.firedMs = row.Int(7);
    alert.payload = row.Text(8);
    alert.status = row.Text(9);
    alert.attempts = row.Int(10);
    alert.nextAttemptMs = row.Int(11);
    alert.sentMs = row.Int(12);
    alert.lastError = row.Text(13);
}

std::unique_ptr<SqliteStatement> Prepare(SqliteDatabase& db, const std::string& sql,
                                         std::string& error)
{
    std::unique_ptr<SqliteStatement> statement = db.Prepare(sql);
    if (statement == nullptr) {
        error = "cannot prepare a statement: " + db.LastError();
    }
    return statement;
}

// The single value of a one-row statement.
bool StepValue(SqliteDatabase& db, SqliteStatement& statement, int64_t& value, std::string& error)
{
    // Expects a statement that always yields a row, as an aggregate without GROUP BY does; no row
    // therefore means an error.
    if (!statement.Step()) {
        error = "cannot count an alert window: " + db.LastError();
        return false;
    }
    value = statement.Int(0);
    return true;
}

}  // namespace

// Reads the figures for an issue that must already be stored; a missing row is reported as a
// failure and not as an empty state.
bool SqliteAlertTransaction::IssueState(int64_t issueId, IssueAlertState& state, std::string& error)
{
    auto read = Prepare(
        m_db, "SELECT event_count, regression, resolved_ms FROM issues WHERE id = ?1", error);
    if (read == nullptr) {
        return false;
    }
    read->Bind(1, issueId);
    if (!read->Step()) {
        error = "the batch's issue " + std::to_string(issueId) + " is not there";
        return false;
    }
    state.count = read->Int(0);
    state.regression = read->Int(1) != 0;
    state.resolvedMs = read->Int(2);
    return true;
}

// Adds to one time bucket of a window, then sums the window's buckets from sinceMs on. If bucket
// 120000 holds 4 and add is 3, it becomes 7; with bucket 60000 holding 2 and sinceMs 60000, total
// is 9. The new events are in the total only if bucketMs is not before sinceMs.
bool SqliteAlertTransaction::CountEvents(const std::string& window, int64_t bucketMs, int64_t add,
                                         int64_t sinceMs, int64_t& total, std::string& error)
{
    auto bump = Prepare(m_db,
                        "INSERT INTO alert_windows (window_key, bucket_ms, event_count) "
                        "VALUES (?1, ?2, ?3) ON CONFLICT (window_key, bucket_ms) DO UPDATE SET "
                        "event_count = event_count + excluded.event_count",
                        error);
    if (bump == nullptr || !bump->Bind(1, window).Bind(2, bucketMs).Bind(3, add).Run()) {
        error = "cannot count an alert window: " + m_db.LastError();
        return false;
    }
    // Lets go of the finished write statement before the next one is prepared on the same
    // connection.
    bump.reset();
    auto sum = Prepare(m_db,
                       "SELECT coalesce(sum(event_count), 0) FROM alert_windows "
                       "WHERE window_key = ?1 AND bucket_ms >= ?2",
                       error);
    // Over no rows sum gives NULL, which coalesce turns into 0.
    return sum != nullptr && StepValue(m_db, sum->Bind(1, window).Bind(2, sinceMs), total, error);
}

// Notes when a host was last seen in a window, then counts the hosts seen since sinceMs. There is
// one row for each window and host, so a host with many events counts once.
bool SqliteAlertTransaction::CountHosts(const std::string& window, const std::string& host,
                                        int64_t seenMs, int64_t sinceMs, int64_t& hosts,
                                        std::string& error)
{
    // max keeps the later time when events come out of order: a stored 5000 stays 5000 if seenMs
    // is 3000, so a late event cannot push a host out of the window.
    auto touch = Prepare(m_db,
                         "INSERT INTO alert_window_hosts (window_key, host_key, last_seen_ms) "
                         "VALUES (?1, ?2, ?3) ON CONFLICT (window_key, host_key) DO UPDATE SET "
                         "last_seen_ms = max(last_seen_ms, excluded.last_seen_ms)",
                         error);
    if (touch == nullptr || !touch->Bind(1, window).Bind(2, host).Bind(3, seenMs).Run()) {
        error = "cannot count an alert window's hosts: " + m_db.LastError();
        return false;
    }
    touch.reset();
    auto count = Prepare(m_db,
                         "SELECT count(*) FROM alert_window_hosts "
                         "WHERE window_key = ?1 AND last_seen_ms >= ?2",
                         error);
    return count != nullptr &&
           StepValue(m_db, count->Bind(1, window).Bind(2, sinceMs), hosts, error);
}

// Queues an alert once for each key and channel. A second one with the same pair is dropped and
// still returns true, so the caller is not told of the repeat; the same key on another channel
// gets its own row.
bool SqliteAlertTransaction::Queue(const OutboxAlert& alert, std::string& error)
{
    auto insert = Prepare(m_db,
                          "INSERT INTO alert_outbox (alert_key, channel, rule, trigger_kind, "
                          "issue_id, event_id, fired_ms, payload, status, attempts, "
                          "next_attempt_ms, claimed_until_ms, sent_ms, last_error) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6, ?7, ?8, 'pending', 0, ?7, 0, 0, '') "
                          "ON CONFLICT (alert_key, channel) DO NOTHING",
                          error);
    if (insert == nullptr) {
        return false;
    }
    // Parameter 7 is used twice, as fired_ms and as next_attempt_ms, which makes the alert due
    // from the moment it fired. Status, attempts and the remaining fields of the passed alert are
    // ignored in favour of fixed starting values.
    insert->Bind(1, alert.key)
        .Bind(2, alert.channel)
        .Bind(3, alert.rule)
        .Bind(4, alert.trigger)
        .Bind(5, alert.issueId)
        .Bind(6, alert.eventId)
        .Bind(7, alert.firedMs)
        .Bind(8, alert.payload);
    if (!insert->Run()) {
        error = "cannot queue an alert: " + m_db.LastError();
        return false;
    }
    return true;
}

// Picks due alerts of one channel and marks them in the same statement, so two claims cannot take
// the same row. With nowMs 10000 and leaseMs 30000 the claim holds until 40000: a claim at 20000
// passes the row over, one at 40000 may take it again. That is how an alert stuck in sending comes
// back after its sender stopped.
bool SqliteClaimAlerts(SqliteDatabase& db, const std::string& channel, int64_t nowMs,
                       int64_t leaseMs, int limit, std::vector<OutboxAlert>& alerts,
                       std::string& error)
{
    alerts.clear();
    auto claim = Prepare(
        db,
        std::string("UPDATE alert_outbox SET status = 'sending', attempts = "
                    "attempts + 1, claimed_until_ms = ?2 WHERE id IN (SELECT id "
                    "FROM alert_outbox WHERE channel = ?4 AND status IN ('pending', "
                    "'sending') AND next_attempt_ms <= ?1 AND claimed_until_ms <= ?1 ORDER BY "
                    "id LIMIT ?3) RETURNING ") +
            kAlertColumns,
        error);
    if (claim == nullptr) {
        return false;
    }
    // attempts rises at the claim and not at the report, so a try that never reported back counts
    // too. The returned alerts already carry the raised number.
    claim->Bind(1, nowMs)
        .Bind(2, nowMs + leaseMs)
        .Bind(3, static_cast<int64_t>(limit))
        .Bind(4, channel);
    while (claim->Step()) {
        alerts.emplace_back();
        ReadAlert(*claim, alerts.back());
    }
    if (!claim->ok()) {
        error = "cannot claim alerts: " + db.LastError();
        // Emptied so that a caller cannot send alerts from a claim that failed.
        alerts.clear();
        return false;
    }
    // The ORDER BY in the subquery only decides which rows are taken; SQLite promises no order for
    // RETURNING, hence the sort.
    std::sort(alerts.begin(), alerts.end(),
              [](const OutboxAlert& a, const OutboxAlert& b) { return a.id < b.id; });
    return true;
}

// Ends a claim in one of three ways. If sent is true, the status is sent and sent_ms is nowMs; if
// false with retryMs 0, it is failed for good; if false with retryMs 90000, it is pending and due
// again from 90000. retryMs is thus a point in time, not a delay.
bool SqliteFinishAlert(SqliteDatabase& db, int64_t id, bool sent, int64_t nowMs, int64_t retryMs,
                       const std::string& why, std::string& error)
{
    auto finish = Prepare(
        db,
        "UPDATE alert_outbox SET status = CASE WHEN ?2 = 1 THEN 'sent' WHEN ?4 = 0 THEN 'failed' "
        "ELSE 'pending' END, sent_ms = CASE WHEN ?2 = 1 THEN ?3 ELSE sent_ms END, "
        "next_attempt_ms = CASE WHEN ?4 = 0 THEN next_attempt_ms ELSE ?4 END, "
        "claimed_until_ms = 0, last_error = ?5 WHERE id = ?1 AND status = 'sending'",
        error);
    // Only a row still in sending is changed. A report for an alert already finished or put back
    // to pending matches nothing, and the call still returns true.
    if (finish == nullptr || !finish->Bind(1, id)
                                  .Bind(2, static_cast<int64_t>(sent ? 1 : 0))
                                  .Bind(3, nowMs)
                                  .Bind(4, retryMs)
                                  .Bind(5, why)
                                  .Run()) {
        error = "cannot mark an alert: " + db.LastError();
        return false;
    }
    return true;
}

// Lists alerts of every status and channel, newest id first. A beforeId of 0 starts at the top;
// passing the last id of a page gives the next one.
bool SqliteListAlerts(SqliteDatabase& db, const AlertFilter& filter,
                      std::vector<OutboxAlert>& alerts, std::string& error)
{
    alerts.clear();
    auto list = Prepare(db,
                        std::string("SELECT ") + kAlertColumns +
                            " FROM alert_outbox WHERE (?1 = 0 OR id < ?1) ORDER BY id DESC "
                            "LIMIT ?2",
                        error);
    if (list == nullptr) {
        return false;
    }
    // Keeps the limit between 1 and 1000: 0 becomes 1 and 5000 becomes 1000.
    list->Bind(1, filter.beforeId)
        .Bind(2, static_cast<int64_t>(std::max(1, std::min(filter.limit, 1000))));
    while (list->Step()) {
        alerts.emplace_back();
        ReadAlert(*list, alerts.back());
    }
    if (!list->ok()) {
        error = "cannot list alerts: " + db.LastError();
        return false;
    }
    return true;
}

// Drops buckets and host rows older than beforeMs. The cutoff must not lie after the earliest
// sinceMs still asked for, or CountEvents and CountHosts would come out too low.
bool SqlitePruneAlertWindows(SqliteDatabase& db, int64_t beforeMs, std::string& error)
{
    auto buckets = Prepare(db, "DELETE FROM alert_windows WHERE bucket_ms < ?1", error);
    if (buckets == nullptr || !buckets->Bind(1, beforeMs).Run()) {
        error = "cannot prune alert windows: " + db.LastError();
        return false;
    }
    buckets.reset();
    auto hosts = Prepare(db, "DELETE FROM alert_window_hosts WHERE last_seen_ms < ?1", error);
    if (hosts == nullptr || !hosts->Bind(1, beforeMs).Run()) {
        error = "cannot prune alert windows: " + db.LastError();
        return false;
    }
    return true;
}

// Removes only sent and failed alerts; pending and sending ones stay however old they are. Age is
// measured from fired_ms, so an alert delivered late can go soon after it was sent.
bool SqlitePruneFinishedAlerts(SqliteDatabase& db, int64_t beforeMs, std::string& error)
{
    auto remove = Prepare(
        db, "DELETE FROM alert_outbox WHERE status IN ('sent', 'failed') AND fired_ms < ?1", error);
    if (remove == nullptr || !remove->Bind(1, beforeMs).Run()) {
        error = "cannot prune the alert outbox: " + db.LastError();
        return false;
    }
    return true;
}

}  // namespace store::sqlite
