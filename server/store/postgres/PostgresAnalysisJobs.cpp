// Core dump analysis shared by the servers of one database: jobs, claims and leases.

#include "PostgresStore.h"

namespace store::postgres {

bool PostgresStore::ClaimAnalysis(const std::string& holder, int64_t eventId, int64_t nowMs,
                                  int64_t leaseMs, int64_t unclaimedMs, AnalysisClaim& claim,
                                  bool& claimed, std::string& error)
{
    claimed = false;
    PgParams params;
    const std::string now = params.Int(nowMs);
    // A job nobody holds, or whose holder let its lease lapse (it died, or
    // lost the database for longer than the lease).
    std::string due;
    if (eventId != 0) {
        due = "event_id = " + params.Int(eventId) + " AND (holder = '' OR lease_until_ms < " + now +
              ")";
    } else {
        // Left unclaimed that long: its server died before it came to it.
        due = "(holder <> '' AND lease_until_ms < " + now + ") OR (holder = '' AND created_ms < " +
              params.Int(nowMs - unclaimedMs) + ")";
    }
    const std::string sql =
        "UPDATE analysis_jobs SET holder = " + params.Text(holder) +
        ", lease_until_ms = " + params.Int(nowMs + leaseMs) +
        ", attempts = attempts + 1 WHERE event_id = (SELECT event_id FROM analysis_jobs WHERE " +
        due +
        " ORDER BY created_ms, event_id LIMIT 1 FOR UPDATE SKIP LOCKED)"
        " RETURNING event_id, attempts, lease_until_ms";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        error = "PostgreSQL store: " + error;
        return false;
    }
    if (PgRows(rows) == 1) {
        claimed = true;
        claim.eventId = PgInt(rows, 0, 0);
        claim.attempt = static_cast<int>(PgInt(rows, 0, 1));
        claim.leaseUntilMs = PgInt(rows, 0, 2);
    }
    return true;
}

bool PostgresStore::RenewAnalyses(const std::string& holder, int64_t nowMs, int64_t leaseMs,
                                  std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query("UPDATE analysis_jobs SET lease_until_ms = " + params.Int(nowMs + leaseMs) +
                   " WHERE holder = " + params.Text(holder),
               params, rows, error)) {
        error = "PostgreSQL store: " + error;
        return false;
    }
    return true;
}

bool PostgresStore::FinishAnalysis(const std::string& holder, const AnalysisClaim& claim,
                                   const std::string& analysis, const std::string& status,
                                   const std::string& fingerprint, const std::string& title,
                                   bool& kept, std::string& error)
{
    const Body body = [&](PgConnection& connection, std::string& failure) {
        kept = false;
        // The job goes with the analysis: a holder whose claim was taken
        // over (or whose job another finished) finds no row and writes nothing.
        PgParams params;
        PgResult rows;
        if (!connection.Run("DELETE FROM analysis_jobs WHERE event_id = " +
                                params.Int(claim.eventId) + " AND holder = " + params.Text(holder) +
                                " AND attempts = " + params.Int(claim.attempt) + " RETURNING 1",
                            params, &rows, failure)) {
            return false;
        }
        if (PgRows(rows) == 0) {
            return true;
        }
        PgParams exists;
        PgResult event;
        if (!connection.Run("SELECT 1 FROM events WHERE id = " + exists.Int(claim.eventId), exists,
                            &event, failure)) {
            return false;
        }
        if (PgRows(event) == 0) {
            return true;  // pruned meanwhile: its job goes too
        }
        kept = true;
        return WriteAnalysis(connection, claim.eventId, analysis, status, fingerprint, title,
                             failure);
    };
    if (!Transaction(body, error)) {
        kept = false;
        error = "PostgreSQL store: " + error;
        return false;
    }
    return true;
}

}  // namespace store::postgres
