#include "PostgresSchema.h"

#include <algorithm>
#include <vector>

#include "PostgresConnection.h"

namespace store::postgres {

namespace {

// Each issue's row from its first event, as the triggers write it.
constexpr char kIssueSearchRebuild[] = R"sql(
DELETE FROM issue_search;
INSERT INTO issue_search (issue_id, doc)
  SELECT DISTINCT ON (e.issue_id) e.issue_id, issue_search_text(e.title, e.record)
  FROM events e WHERE e.issue_id IN (SELECT id FROM issues)
  ORDER BY e.issue_id, e.id;
)sql";

}  // namespace

// Forward migrations, oldest first; one that is released is never changed.
const std::vector<std::string>& PostgresMigrations()
{
    static const std::vector<std::string> migrations = {
        // 1: the tables and columns of the embedded store's version 1.
        //   hosts          one row per machine: its UUID, or "ip:" + IP without one
        //   host_versions  client versions a host has sent
        //   host_kinds     events per host and kind
        //   issues         one row per fingerprint, with its running figures
        //   events         one row per stored report
        //   issue_hosts    events per issue and host (the issue's host count)
        //   issue_versions events per issue and client version
        //   issue_hours    events per issue and hour (charts, counts in a range)
        //   blobs          content files and whether they were evicted
        // Times are milliseconds since the epoch, UTC. Every text an agent
        // chose is BYTEA: kept byte for byte (NUL and invalid UTF-8 too, which
        // a text column refuses), and indexed by its SHA-256, as an index
        // entry holds a few kilobytes at most.
        R"sql(
CREATE TABLE hosts (
    id BIGSERIAL PRIMARY KEY,
    host_key BYTEA NOT NULL,
    uuid BYTEA NOT NULL,
    last_ip BYTEA NOT NULL,
    first_seen_ms BIGINT NOT NULL,
    last_seen_ms BIGINT NOT NULL
);
CREATE UNIQUE INDEX hosts_host_key ON hosts (sha256(host_key));
CREATE INDEX hosts_uuid ON hosts (sha256(uuid));
CREATE INDEX hosts_last_ip ON hosts (sha256(last_ip));
CREATE TABLE host_versions (
    host_id BIGINT NOT NULL,
    version BYTEA NOT NULL
);
CREATE UNIQUE INDEX host_versions_key ON host_versions (host_id, sha256(version));
CREATE TABLE host_kinds (
    host_id BIGINT NOT NULL,
    kind TEXT NOT NULL,
    event_count BIGINT NOT NULL,
    PRIMARY KEY (host_id, kind)
);
CREATE TABLE issues (
    id BIGSERIAL PRIMARY KEY,
    fingerprint BYTEA NOT NULL,
    kind TEXT NOT NULL,
    app BYTEA NOT NULL,
    title BYTEA NOT NULL,
    first_seen_ms BIGINT NOT NULL,
    last_seen_ms BIGINT NOT NULL,
    event_count BIGINT NOT NULL,
    host_count BIGINT NOT NULL,
    status TEXT NOT NULL,
    regression BOOLEAN NOT NULL,
    resolved_ms BIGINT NOT NULL
);
CREATE UNIQUE INDEX issues_fingerprint ON issues (sha256(fingerprint));
CREATE INDEX issues_last_seen ON issues (last_seen_ms);
CREATE TABLE events (
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer BYTEA NOT NULL,
    kind TEXT NOT NULL,
    app BYTEA NOT NULL,
    host_id BIGINT NOT NULL,
    host_ip BYTEA NOT NULL,
    host_uuid BYTEA NOT NULL,
    client_version BYTEA NOT NULL,
    has_code BOOLEAN NOT NULL,
    code BIGINT NOT NULL,
    title BYTEA NOT NULL,
    fingerprint BYTEA NOT NULL,
    grouping_version INTEGER NOT NULL,
    issue_id BIGINT NOT NULL,
    blob_sha256 TEXT NOT NULL,
    blob_size BIGINT NOT NULL,
    file_name BYTEA NOT NULL,
    record BYTEA NOT NULL,
    body_size BIGINT NOT NULL,
    analysis BYTEA NOT NULL,
    analysis_status TEXT NOT NULL,
    linked_event_id BIGINT NOT NULL
);
CREATE INDEX events_issue ON events (issue_id);
CREATE INDEX events_host ON events (host_id);
CREATE INDEX events_received ON events (received_ms);
CREATE INDEX events_blob ON events (blob_sha256) WHERE blob_sha256 <> '';
CREATE TABLE issue_hosts (
    issue_id BIGINT NOT NULL,
    host_id BIGINT NOT NULL,
    event_count BIGINT NOT NULL,
    last_seen_ms BIGINT NOT NULL,
    PRIMARY KEY (issue_id, host_id)
);
CREATE INDEX issue_hosts_host ON issue_hosts (host_id);
CREATE TABLE issue_versions (
    issue_id BIGINT NOT NULL,
    version BYTEA NOT NULL,
    event_count BIGINT NOT NULL
);
CREATE UNIQUE INDEX issue_versions_key ON issue_versions (issue_id, sha256(version));
CREATE TABLE issue_hours (
    issue_id BIGINT NOT NULL,
    hour_ms BIGINT NOT NULL,
    event_count BIGINT NOT NULL,
    PRIMARY KEY (issue_id, hour_ms)
);
CREATE INDEX issue_hours_hour ON issue_hours (hour_ms);
CREATE TABLE blobs (
    sha256 TEXT PRIMARY KEY,
    size BIGINT NOT NULL,
    stored_ms BIGINT NOT NULL,
    evicted_ms BIGINT NOT NULL
);
CREATE INDEX blobs_stored ON blobs (stored_ms);
)sql",
        // 2: the pruning passes of the servers that share the store, one row
        // each, so that a pass is not run again by another server within
        // its period.
        R"sql(
CREATE TABLE prune_passes (
    id BIGSERIAL PRIMARY KEY,
    started_ms BIGINT NOT NULL,
    finished_ms BIGINT NOT NULL,
    events_removed BIGINT NOT NULL,
    blobs_removed BIGINT NOT NULL
);
CREATE INDEX prune_passes_started ON prune_passes (started_ms);
)sql",
        // 3: alerts, as the embedded store's version 2.
        //   alert_windows       events per alert window (a rule's subject) and minute
        //   alert_window_hosts  the hosts of an alert window, each with when it was last seen
        //   alert_outbox        alerts to deliver, one per key and channel, and what became of them
        // Every text here is the server's own or made valid UTF-8 on the way in.
        R"sql(
CREATE TABLE alert_windows (
    window_key TEXT NOT NULL,
    bucket_ms BIGINT NOT NULL,
    event_count BIGINT NOT NULL,
    PRIMARY KEY (window_key, bucket_ms)
);
CREATE TABLE alert_window_hosts (
    window_key TEXT NOT NULL,
    host_key TEXT NOT NULL,
    last_seen_ms BIGINT NOT NULL,
    PRIMARY KEY (window_key, host_key)
);
CREATE TABLE alert_outbox (
    id BIGSERIAL PRIMARY KEY,
    alert_key TEXT NOT NULL,
    channel TEXT NOT NULL,
    rule TEXT NOT NULL,
    trigger_kind TEXT NOT NULL,
    issue_id BIGINT NOT NULL,
    event_id BIGINT NOT NULL,
    fired_ms BIGINT NOT NULL,
    payload TEXT NOT NULL,
    status TEXT NOT NULL,
    attempts BIGINT NOT NULL,
    next_attempt_ms BIGINT NOT NULL,
    claimed_until_ms BIGINT NOT NULL,
    sent_ms BIGINT NOT NULL,
    last_error TEXT NOT NULL,
    UNIQUE (alert_key, channel)
);
CREATE INDEX alert_outbox_due ON alert_outbox (next_attempt_ms)
    WHERE status IN ('pending', 'sending');
)sql",
        // 4: the console's accounts, as the embedded store's version 3.
        //   users       one row per console user: role and Argon2id password hash
        //   api_tokens  users' API tokens, by the SHA-256 of their secret
        //   audit_log   changes and refused logins, by whom and from where
        // Names and audit texts are checked printable ASCII before they come.
        R"sql(
CREATE TABLE users (
    name TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    created_ms BIGINT NOT NULL
);
CREATE TABLE api_tokens (
    id BIGSERIAL PRIMARY KEY,
    user_name TEXT NOT NULL,
    scope TEXT NOT NULL,
    digest TEXT NOT NULL UNIQUE,
    created_ms BIGINT NOT NULL
);
CREATE INDEX api_tokens_user ON api_tokens (user_name);
CREATE TABLE audit_log (
    id BIGSERIAL PRIMARY KEY,
    at_ms BIGINT NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    address TEXT NOT NULL
);
CREATE INDEX audit_log_at ON audit_log (at_ms);
)sql",
        // Contents kept in the database rather than on a shared volume
        // (blobs = postgresql), by their SHA-256, in chunks so that no value
        // is larger than one chunk.
        //   blob_contents  one row per content: its size, chunks and when it was kept or renewed
        //   blob_chunks    its bytes, chunk by chunk
        R"sql(
CREATE TABLE blob_contents (
    sha256 TEXT PRIMARY KEY,
    size BIGINT NOT NULL,
    chunks INTEGER NOT NULL,
    touched_ms BIGINT NOT NULL
);
CREATE TABLE blob_chunks (
    sha256 TEXT NOT NULL REFERENCES blob_contents (sha256) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    data BYTEA NOT NULL,
    PRIMARY KEY (sha256, seq)
);
)sql",
        // Core dumps waiting to be read, shared by the servers of the store:
        // a row per dump until its analysis is kept (those stored unread
        // before this step too). holder and lease_until_ms say which
        // server reads it and until when it holds the claim; attempts, how
        // often one started.
        R"sql(
CREATE TABLE analysis_jobs (
    event_id BIGINT PRIMARY KEY,
    client TEXT NOT NULL,
    created_ms BIGINT NOT NULL,
    holder TEXT NOT NULL,
    lease_until_ms BIGINT NOT NULL,
    attempts INTEGER NOT NULL
);
CREATE INDEX analysis_jobs_due ON analysis_jobs (lease_until_ms);
INSERT INTO analysis_jobs (event_id, client, created_ms, holder, lease_until_ms, attempts)
    SELECT id, '', received_ms, '', 0, 0 FROM events
    WHERE kind = 'core-dump' AND analysis_status = '';
)sql",
        // Events partitioned by the UTC day they were received in, so
        // that retention drops a whole day's table instead of deleting its
        // rows one by one. The key must hold the partitioning column; ids
        // still come from events_id_seq alone, so they stay unique. The
        // issue index holds the time too: an issue's events in a range, and
        // its first event, are found without reading the others.
        // events_partition(ms) makes the day's table of ms when there is
        // none (one server at a time: an advisory lock), and names it
        // events_YYYYMMDD; a day beyond years 1 to 9999 is events_d<day
        // number>, "m" for a minus. The table is made apart and attached,
        // which takes a lock that lets writers and readers go on.
        R"sql(
ALTER TABLE events RENAME TO events_unpartitioned;
ALTER INDEX events_pkey RENAME TO events_unpartitioned_pkey;
DROP INDEX events_issue, events_host, events_received, events_blob;
CREATE TABLE events (
    id BIGINT NOT NULL DEFAULT nextval('events_id_seq'),
    received_ms BIGINT NOT NULL,
    peer BYTEA NOT NULL,
    kind TEXT NOT NULL,
    app BYTEA NOT NULL,
    host_id BIGINT NOT NULL,
    host_ip BYTEA NOT NULL,
    host_uuid BYTEA NOT NULL,
    client_version BYTEA NOT NULL,
    has_code BOOLEAN NOT NULL,
    code BIGINT NOT NULL,
    title BYTEA NOT NULL,
    fingerprint BYTEA NOT NULL,
    grouping_version INTEGER NOT NULL,
    issue_id BIGINT NOT NULL,
    blob_sha256 TEXT NOT NULL,
    blob_size BIGINT NOT NULL,
    file_name BYTEA NOT NULL,
    record BYTEA NOT NULL,
    body_size BIGINT NOT NULL,
    analysis BYTEA NOT NULL,
    analysis_status TEXT NOT NULL,
    linked_event_id BIGINT NOT NULL,
    PRIMARY KEY (id, received_ms)
) PARTITION BY RANGE (received_ms);
ALTER SEQUENCE events_id_seq OWNED BY events.id;
CREATE INDEX events_issue ON events (issue_id, received_ms);
CREATE INDEX events_host ON events (host_id);
CREATE INDEX events_received ON events (received_ms);
CREATE INDEX events_blob ON events (blob_sha256) WHERE blob_sha256 <> '';
CREATE FUNCTION events_partition(at_ms BIGINT) RETURNS TEXT LANGUAGE plpgsql AS $f$
DECLARE
    day NUMERIC := floor(at_ms::numeric / 86400000);
    low NUMERIC := day * 86400000;
    high NUMERIC := low + 86400000;
    name TEXT;
BEGIN
    IF day BETWEEN -719162 AND 2932896 THEN
        name := 'events_' || to_char(date '1970-01-01' + day::integer, 'YYYYMMDD');
    ELSE
        name := 'events_d' || replace(day::text, '-', 'm');
    END IF;
    PERFORM pg_advisory_xact_lock(7731405914);
    IF to_regclass(quote_ident(name)) IS NULL THEN
        EXECUTE format('CREATE TABLE %I (LIKE events INCLUDING DEFAULTS)', name);
        EXECUTE format('ALTER TABLE events ATTACH PARTITION %I FOR VALUES FROM (%s) TO (%s)',
            name,
            CASE WHEN low < -9223372036854775808 THEN 'MINVALUE' ELSE low::text END,
            CASE WHEN high > 9223372036854775807 THEN 'MAXVALUE' ELSE high::text END);
    END IF;
    RETURN name;
END
$f$;
SELECT events_partition(received_ms) FROM (SELECT DISTINCT ON
    (floor(received_ms::numeric / 86400000)) received_ms FROM events_unpartitioned) d;
INSERT INTO events (id, received_ms, peer, kind, app, host_id, host_ip, host_uuid,
    client_version, has_code, code, title, fingerprint, grouping_version, issue_id, blob_sha256,
    blob_size, file_name, record, body_size, analysis, analysis_status, linked_event_id)
    SELECT id, received_ms, peer, kind, app, host_id, host_ip, host_uuid, client_version,
    has_code, code, title, fingerprint, grouping_version, issue_id, blob_sha256, blob_size,
    file_name, record, body_size, analysis, analysis_status, linked_event_id
    FROM events_unpartitioned;
DROP TABLE events_unpartitioned;
)sql",
        // Finding issues, as the embedded store's search step.
        //   issue_search  each issue's title and first event's record
        //                 (members, backtrace) as a tsvector, written by
        //                 statement triggers when a statement's events name
        //                 an issue that has none: the text is read once per
        //                 issue, never per event
        //   issue_versions_version  the issues of a client version
        //   host_tags     what a host's system information says of it, as its
        //                 latest crash or kill-self report had it
        // The texts are bytes: their escape form keeps ASCII words as they
        // are, and JSON's escapes of line breaks and tabs become blanks. The
        // step may run again over its own objects and rebuilds the index.
        R"sql(
CREATE TABLE IF NOT EXISTS issue_search (
    issue_id BIGINT PRIMARY KEY,
    doc TSVECTOR NOT NULL
);
CREATE INDEX IF NOT EXISTS issue_search_doc ON issue_search USING GIN (doc);
CREATE OR REPLACE FUNCTION issue_search_text(title BYTEA, record BYTEA) RETURNS TSVECTOR
LANGUAGE sql IMMUTABLE AS $$
  SELECT to_tsvector('simple', regexp_replace(encode(title, 'escape') || ' ' ||
    encode(substring(record FROM 1 FOR 65536), 'escape'), '\\+[ntr]', ' ', 'g'))
$$;
CREATE OR REPLACE FUNCTION issue_search_add() RETURNS TRIGGER LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO issue_search (issue_id, doc)
    SELECT DISTINCT ON (a.issue_id) a.issue_id, issue_search_text(a.title, a.record)
    FROM changed_events a
    WHERE a.issue_id <> 0
      AND NOT EXISTS (SELECT 1 FROM issue_search s WHERE s.issue_id = a.issue_id)
    ORDER BY a.issue_id, a.id
  ON CONFLICT (issue_id) DO NOTHING;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER issue_search_events_added AFTER INSERT ON events
  REFERENCING NEW TABLE AS changed_events
  FOR EACH STATEMENT EXECUTE FUNCTION issue_search_add();
CREATE OR REPLACE TRIGGER issue_search_events_moved AFTER UPDATE ON events
  REFERENCING NEW TABLE AS changed_events
  FOR EACH STATEMENT EXECUTE FUNCTION issue_search_add();
CREATE OR REPLACE FUNCTION issue_search_remove() RETURNS TRIGGER LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM issue_search s USING removed_issues r WHERE s.issue_id = r.id;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER issue_search_issues_removed AFTER DELETE ON issues
  REFERENCING OLD TABLE AS removed_issues
  FOR EACH STATEMENT EXECUTE FUNCTION issue_search_remove();
CREATE INDEX IF NOT EXISTS issue_versions_version ON issue_versions (sha256(version));
CREATE TABLE IF NOT EXISTS host_tags (
    host_id BIGINT NOT NULL,
    tag TEXT NOT NULL,
    value BYTEA NOT NULL,
    seen_ms BIGINT NOT NULL,
    PRIMARY KEY (host_id, tag)
);
CREATE INDEX IF NOT EXISTS host_tags_tag ON host_tags (tag);
)sql" + std::string(kIssueSearchRebuild),
        // Triage and releases, as the embedded store's triage step.
        //   issues         gain the triage columns: the version a resolve holds
        //                  from, the version that last reopened it, an ignore's
        //                  or snooze's bounds, the user it is assigned to
        //   issue_history  every triage change of an issue and every reopening
        //                  by an event: by whom (empty: by an event), when, what
        //   issue_merges   fingerprints merged into another issue's
        //   event_splits   events split off into an issue of their own
        // Versions and details may hold any byte (agents' versions, users'
        // comments): BYTEA.
        R"sql(
ALTER TABLE issues ADD COLUMN resolved_version BYTEA NOT NULL DEFAULT '';
ALTER TABLE issues ADD COLUMN regressed_version BYTEA NOT NULL DEFAULT '';
ALTER TABLE issues ADD COLUMN until_ms BIGINT NOT NULL DEFAULT 0;
ALTER TABLE issues ADD COLUMN until_count BIGINT NOT NULL DEFAULT 0;
ALTER TABLE issues ADD COLUMN assignee TEXT NOT NULL DEFAULT '';
CREATE TABLE issue_history (
    id BIGSERIAL PRIMARY KEY,
    issue_id BIGINT NOT NULL,
    at_ms BIGINT NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    detail BYTEA NOT NULL
);
CREATE INDEX issue_history_issue ON issue_history (issue_id, id);
CREATE TABLE issue_merges (
    from_fingerprint BYTEA NOT NULL,
    into_fingerprint BYTEA NOT NULL
);
CREATE UNIQUE INDEX issue_merges_from ON issue_merges (sha256(from_fingerprint));
CREATE INDEX issue_merges_into ON issue_merges (sha256(into_fingerprint));
CREATE TABLE event_splits (
    event_id BIGINT PRIMARY KEY,
    fingerprint BYTEA NOT NULL
);
)sql",
    };
    return migrations;
}

namespace {

// Any fixed number, the same for every server of the fleet.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7731405912)";
// A step's time grows with the store (an index over every event): no
// statement bound. Servers that start together wait for the one that
// migrates, each at most this long.
constexpr const char* kMigrationBounds =
    "SELECT set_config('statement_timeout', '0', true), set_config('lock_timeout', '300s', true)";

}  // namespace

const char* PostgresIssueSearchRebuild()
{
    return kIssueSearchRebuild;
}

int PostgresSchemaVersion()
{
    return static_cast<int>(PostgresMigrations().size());
}

int PostgresVersionPartitioningEvents()
{
    const std::vector<std::string>& migrations = PostgresMigrations();
    for (size_t i = 0; i < migrations.size(); ++i) {
        if (migrations[i].find("PARTITION BY RANGE (received_ms)") != std::string::npos) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

bool MigratePostgres(PgConnection& connection, std::string& error)
{
    return MigratePostgres(connection, PostgresSchemaVersion(), error);
}

bool MigratePostgres(PgConnection& connection, int target, std::string& error)
{
    const auto fail = [&](const std::string& why) {
        std::string ignored;
        connection.Run("ROLLBACK", ignored);
        connection.UseStatementBound(-1);
        error = why;
        return false;
    };
    connection.UseStatementBound(0);
    if (!connection.Begin(error) || !connection.Run(kMigrationBounds, error) ||
        !connection.Run(kMigrationLock, error) ||
        !connection.Run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
                        error)) {
        return fail(error);
    }
    PgResult result;
    if (!connection.Run("SELECT version FROM schema_version", PgParams(), &result, error)) {
        return fail(error);
    }
    int64_t current = 0;
    if (PgRows(result) > 0) {
        current = PgInt(result, 0, 0);
    } else if (!connection.Run("INSERT INTO schema_version (version) VALUES (0)", error)) {
        return fail(error);
    }
    if (current > PostgresSchemaVersion()) {
        return fail("the database has schema version " + std::to_string(current) +
                    ", newer than this program knows (" + std::to_string(PostgresSchemaVersion()) +
                    ")");
    }
    // Every pending step in the one transaction that holds the lock: a
    // failure leaves the database as it was.
    for (int64_t version = current + 1; version <= target; ++version) {
        if (!connection.Run(PostgresMigrations()[static_cast<size_t>(version - 1)], error)) {
            return fail("cannot migrate to schema version " + std::to_string(version) + ": " +
                        error);
        }
    }
    PgParams params;
    const std::string version = params.Int(std::max<int64_t>(current, target));
    if (!connection.Run("UPDATE schema_version SET version = " + version, params, nullptr, error) ||
        !connection.Run("COMMIT", error)) {
        return fail(error);
    }
    connection.UseStatementBound(-1);
    return true;
}

}  // namespace store::postgres
