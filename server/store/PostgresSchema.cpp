/*
 * Brings a PostgreSQL database to the table layout this server expects. The layout is a list of
 * SQL scripts whose position is their version: the table schema_version records which have run,
 * and the ones after the highest recorded version are run in order. Check, scripts and records
 * share one transaction under one lock, so servers that start together take turns and the later
 * one finds the work done. A database newer than the list is refused.
 */
#include "PostgresSchema.h"

#include <vector>

#include "PostgresConnection.h"

namespace {

// Forward migrations, oldest first; one that is released is never changed.
const std::vector<std::string>& Migrations()
{
    // Built once, on the first call. The events table holds the reports; the other tables hold
    // sums and lists drawn from them. Their UNIQUE and PRIMARY KEY columns are what the ON
    // CONFLICT clauses of the store's upserts name, and BIGSERIAL on events.id creates the
    // sequence events_id_seq that Append draws from, so renaming either breaks those statements.
    static const std::vector<std::string> migrations = {
        // 1: events, issues, hosts.
        R"sql(
CREATE TABLE events (
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer TEXT NOT NULL,
    kind TEXT NOT NULL,
    app TEXT NOT NULL,
    host_ip TEXT NOT NULL,
    host_uuid TEXT NOT NULL,
    host_key TEXT NOT NULL,
    client_version TEXT NOT NULL,
    code BIGINT,
    title TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    grouping_version INTEGER NOT NULL,
    issue_id BIGINT NOT NULL,
    blob_sha256 TEXT NOT NULL,
    blob_size BIGINT NOT NULL,
    file_name TEXT NOT NULL,
    record BYTEA NOT NULL,
    body_size BIGINT NOT NULL,
    analysis TEXT NOT NULL,
    analysis_status TEXT NOT NULL,
    linked_event_id BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX events_issue ON events (issue_id, id);
CREATE INDEX events_issue_received ON events (issue_id, received_ms);
CREATE INDEX events_received ON events (received_ms);
CREATE INDEX events_host ON events (host_key, id);
CREATE INDEX events_blob ON events (blob_sha256) WHERE blob_sha256 <> '';

CREATE TABLE issues (
    id BIGSERIAL PRIMARY KEY,
    fingerprint TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    app TEXT NOT NULL,
    title TEXT NOT NULL,
    first_seen_ms BIGINT NOT NULL,
    last_seen_ms BIGINT NOT NULL,
    count BIGINT NOT NULL,
    hosts BIGINT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    regression BOOLEAN NOT NULL DEFAULT false,
    resolved_ms BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX issues_last_seen ON issues (last_seen_ms);

CREATE TABLE issue_hosts (
    issue_id BIGINT NOT NULL,
    host_key TEXT NOT NULL,
    events BIGINT NOT NULL,
    PRIMARY KEY (issue_id, host_key)
);
CREATE INDEX issue_hosts_host ON issue_hosts (host_key);

CREATE TABLE issue_hours (
    issue_id BIGINT NOT NULL,
    hour_ms BIGINT NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (issue_id, hour_ms)
);

CREATE TABLE hosts (
    key TEXT PRIMARY KEY,
    uuid TEXT NOT NULL,
    last_ip TEXT NOT NULL,
    first_seen_ms BIGINT NOT NULL,
    last_seen_ms BIGINT NOT NULL
);
CREATE INDEX hosts_uuid ON hosts (uuid);
CREATE INDEX hosts_last_ip ON hosts (last_ip);

CREATE TABLE host_versions (
    host_key TEXT NOT NULL,
    version TEXT NOT NULL,
    PRIMARY KEY (host_key, version)
);

CREATE TABLE host_kinds (
    host_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    events BIGINT NOT NULL,
    PRIMARY KEY (host_key, kind)
);
)sql",
    };
    return migrations;
}

// Any fixed number, the same for every server of the fleet.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7731405912)";

}  // namespace

// The version is the length of the list, so appending a script raises it by one.
int PostgresSchemaVersion()
{
    return static_cast<int>(Migrations().size());
}

bool MigratePostgres(PgConnection& connection, std::string& error)
{
    // The lock comes before the first table is created and is held until COMMIT or ROLLBACK. A
    // second server waits here and reads the version only after the first has finished.
    if (!connection.Run("BEGIN", error) || !connection.Run(kMigrationLock, error) ||
        !connection.Run("CREATE TABLE IF NOT EXISTS schema_version ("
                        " version INTEGER NOT NULL, applied_ms BIGINT NOT NULL)",
                        error)) {
        // ROLLBACK writes to its own string, so that error keeps the reason of the failure that
        // led here.
        std::string ignored;
        connection.Run("ROLLBACK", ignored);
        return false;
    }
    PgResult result;
    if (!connection.Run("SELECT coalesce(max(version), 0) FROM schema_version", PgParams(), &result,
                        error)) {
        std::string ignored;
        connection.Run("ROLLBACK", ignored);
        return false;
    }
    // A new database has no rows in schema_version; coalesce turns that into 0, so the scripts run
    // from the first.
    const int64_t current = PgInt(result, 0, 0);
    // An older server must not write to tables whose layout it does not know.
    if (current > PostgresSchemaVersion()) {
        std::string ignored;
        connection.Run("ROLLBACK", ignored);
        error = "the database has schema version " + std::to_string(current) +
                ", newer than this server's " + std::to_string(PostgresSchemaVersion());
        return false;
    }
    // All pending migrations in the one transaction that holds the lock: a
    // failure leaves the database as it was.
    for (int64_t version = current + 1; version <= PostgresSchemaVersion(); ++version) {
        // Version n is element n - 1: with current 0 and one script, the loop runs element 0 and
        // records version 1.
        PgParams params;
        const std::string versionParam = params.Int(version);
        if (!connection.Run(Migrations()[static_cast<size_t>(version - 1)], error) ||
            !connection.Run("INSERT INTO schema_version (version, applied_ms) VALUES (" +
                                versionParam +
                                ", (extract(epoch FROM clock_timestamp()) * 1000)::bigint)",
                            params, nullptr, error)) {
            std::string ignored;
            connection.Run("ROLLBACK", ignored);
            error = "schema migration " + std::to_string(version) + ": " + error;
            return false;
        }
    }
    if (!connection.Run("COMMIT", error)) {
        std::string ignored;
        connection.Run("ROLLBACK", ignored);
        return false;
    }
    return true;
}
