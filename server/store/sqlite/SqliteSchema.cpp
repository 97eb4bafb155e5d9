#include "SqliteSchema.h"

#include <cstdint>

#include "SqliteDatabase.h"

namespace store::sqlite {

namespace {

// Version 1.
//   hosts          one row per machine: its UUID, or "ip:" + IP without one
//   host_versions  client versions a host has sent
//   host_kinds     events per host and kind
//   issues         one row per fingerprint, with its running figures
//   events         one row per stored report
//   issue_hosts    events per issue and host (the issue's host count)
//   issue_versions events per issue and client version
//   issue_hours    events per issue and hour (charts, counts in a range)
//   blobs          content files and whether they were evicted
// Times are milliseconds since the epoch, UTC; kinds are the event kind names.
constexpr char kVersion1[] = R"sql(
CREATE TABLE hosts (
  id INTEGER PRIMARY KEY,
  host_key TEXT NOT NULL UNIQUE,
  uuid TEXT NOT NULL,
  last_ip TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL
);
CREATE INDEX hosts_uuid ON hosts(uuid);
CREATE INDEX hosts_last_ip ON hosts(last_ip);
CREATE TABLE host_versions (
  host_id INTEGER NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (host_id, version)
) WITHOUT ROWID;
CREATE TABLE host_kinds (
  host_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  event_count INTEGER NOT NULL,
  PRIMARY KEY (host_id, kind)
) WITHOUT ROWID;
CREATE TABLE issues (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  fingerprint TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  app TEXT NOT NULL,
  title TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  event_count INTEGER NOT NULL,
  host_count INTEGER NOT NULL,
  status TEXT NOT NULL,
  regression INTEGER NOT NULL,
  resolved_ms INTEGER NOT NULL
);
CREATE INDEX issues_last_seen ON issues(last_seen_ms);
CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_ms INTEGER NOT NULL,
  peer TEXT NOT NULL,
  kind TEXT NOT NULL,
  app TEXT NOT NULL,
  host_id INTEGER NOT NULL,
  host_ip TEXT NOT NULL,
  host_uuid TEXT NOT NULL,
  client_version TEXT NOT NULL,
  has_code INTEGER NOT NULL,
  code INTEGER NOT NULL,
  title TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  grouping_version INTEGER NOT NULL,
  issue_id INTEGER NOT NULL,
  blob_sha256 TEXT NOT NULL,
  blob_size INTEGER NOT NULL,
  file_name TEXT NOT NULL,
  record TEXT NOT NULL,
  body_size INTEGER NOT NULL,
  analysis TEXT NOT NULL,
  analysis_status TEXT NOT NULL,
  linked_event_id INTEGER NOT NULL
);
CREATE INDEX events_issue ON events(issue_id);
CREATE INDEX events_host ON events(host_id);
CREATE INDEX events_received ON events(received_ms);
CREATE INDEX events_blob ON events(blob_sha256) WHERE blob_sha256 <> '';
CREATE TABLE issue_hosts (
  issue_id INTEGER NOT NULL,
  host_id INTEGER NOT NULL,
  event_count INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  PRIMARY KEY (issue_id, host_id)
) WITHOUT ROWID;
CREATE INDEX issue_hosts_host ON issue_hosts(host_id);
CREATE TABLE issue_versions (
  issue_id INTEGER NOT NULL,
  version TEXT NOT NULL,
  event_count INTEGER NOT NULL,
  PRIMARY KEY (issue_id, version)
) WITHOUT ROWID;
CREATE TABLE issue_hours (
  issue_id INTEGER NOT NULL,
  hour_ms INTEGER NOT NULL,
  event_count INTEGER NOT NULL,
  PRIMARY KEY (issue_id, hour_ms)
) WITHOUT ROWID;
CREATE INDEX issue_hours_hour ON issue_hours(hour_ms);
CREATE TABLE blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  stored_ms INTEGER NOT NULL,
  evicted_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX blobs_stored ON blobs(stored_ms);
)sql";

// Version 3: the console's accounts.
//   users       one row per console user: role and Argon2id password hash
//   api_tokens  users' API tokens, by the SHA-256 of their secret
//   audit_log   changes and refused logins, by whom and from where
constexpr char kVersion3[] = R"sql(
CREATE TABLE users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_name TEXT NOT NULL,
  scope TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL
);
CREATE INDEX api_tokens_user ON api_tokens(user_name);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at_ms INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  address TEXT NOT NULL
);
CREATE INDEX audit_log_at ON audit_log(at_ms);
)sql";

// True when the store is at version already: then nothing is written.
bool IsAt(SqliteDatabase& db, int64_t version)
{
    auto current = db.Prepare(
        "SELECT version FROM schema_version WHERE EXISTS (SELECT 1 FROM sqlite_master "
        "WHERE type = 'table' AND name = 'schema_version')");
    return current != nullptr && current->Step() && current->Int(0) == version;
}

// The version recorded, within a transaction; a store without one gets
// the table at version 0.
bool ReadVersion(SqliteDatabase& db, const std::string& databasePath, int64_t& version,
                 std::string& error)
{
    if (!db.Execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
                    error)) {
        error = "cannot create the schema of " + databasePath + ": " + error;
        return false;
    }
    auto read = db.Prepare("SELECT version FROM schema_version");
    if (read == nullptr) {
        error = "cannot read the schema version: " + db.LastError();
        return false;
    }
    version = 0;
    if (read->Step()) {
        version = read->Int(0);
        return true;
    }
    return db.Execute("INSERT INTO schema_version (version) VALUES (0)", error);
}

bool WriteVersion(SqliteDatabase& db, int64_t version, std::string& error)
{
    auto write = db.Prepare("UPDATE schema_version SET version = ?1");
    if (write == nullptr || !write->Bind(1, version).Run()) {
        error = "cannot record the schema version: " + db.LastError();
        return false;
    }
    return true;
}
// Version 2: alerts.
//   alert_windows       events per alert window (a rule's subject) and minute
//   alert_window_hosts  the hosts of an alert window, each with when it was last seen
//   alert_outbox        alerts to deliver, one per key and channel, and what became of them
constexpr char kVersion2[] = R"sql(
CREATE TABLE alert_windows (
  window_key TEXT NOT NULL,
  bucket_ms INTEGER NOT NULL,
  event_count INTEGER NOT NULL,
  PRIMARY KEY (window_key, bucket_ms)
) WITHOUT ROWID;
CREATE TABLE alert_window_hosts (
  window_key TEXT NOT NULL,
  host_key TEXT NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  PRIMARY KEY (window_key, host_key)
) WITHOUT ROWID;
CREATE TABLE alert_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_key TEXT NOT NULL,
  channel TEXT NOT NULL,
  rule TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  issue_id INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  fired_ms INTEGER NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_attempt_ms INTEGER NOT NULL,
  claimed_until_ms INTEGER NOT NULL,
  sent_ms INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  UNIQUE (alert_key, channel)
);
CREATE INDEX alert_outbox_due ON alert_outbox(next_attempt_ms) WHERE status IN ('pending', 'sending');
)sql";

// Version 4: finding issues.
//   issue_search  a full-text index (FTS5) of each issue's title and of its
//                 first event's record (members, backtrace), one row per
//                 issue (rowid = issue id), written by triggers when an
//                 event names an issue that has none: ingestion pays one
//                 rowid probe per event, the text once per issue
//   issue_versions_version  the issues of a client version
//   host_tags     what a host's system information says of it (os, kernel,
//                 arch, distribution, cpus, memory), as its latest crash or
//                 kill-self report had it: an issue's share of events per
//                 value comes from its hosts' event counts
// The record's JSON escapes of line breaks and tabs are blanks to the
// tokenizer, so that a backtrace's frames are words of their own. The step
// may run again over its own tables (a store taken back a version by hand)
// and rebuilds the index from the events.
constexpr char kVersion4[] = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS issue_search USING fts5(title, body, tokenize = 'unicode61');
CREATE TRIGGER IF NOT EXISTS issue_search_event_added AFTER INSERT ON events
WHEN NEW.issue_id <> 0 AND NOT EXISTS (SELECT 1 FROM issue_search WHERE rowid = NEW.issue_id)
BEGIN
  INSERT INTO issue_search (rowid, title, body) VALUES (NEW.issue_id, NEW.title,
    replace(replace(replace(substr(NEW.record, 1, 65536), '\n', ' '), '\t', ' '), '\r', ' '));
END;
CREATE TRIGGER IF NOT EXISTS issue_search_event_moved AFTER UPDATE OF issue_id ON events
WHEN NEW.issue_id <> 0 AND NOT EXISTS (SELECT 1 FROM issue_search WHERE rowid = NEW.issue_id)
BEGIN
  INSERT INTO issue_search (rowid, title, body) VALUES (NEW.issue_id, NEW.title,
    replace(replace(replace(substr(NEW.record, 1, 65536), '\n', ' '), '\t', ' '), '\r', ' '));
END;
CREATE TRIGGER IF NOT EXISTS issue_search_issue_removed AFTER DELETE ON issues
BEGIN
  DELETE FROM issue_search WHERE rowid = OLD.id;
END;
CREATE INDEX IF NOT EXISTS issue_versions_version ON issue_versions(version);
CREATE TABLE IF NOT EXISTS host_tags (
  host_id INTEGER NOT NULL,
  tag TEXT NOT NULL,
  value TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  PRIMARY KEY (host_id, tag)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS host_tags_tag ON host_tags(tag, value);
)sql";

// Each issue's row from its first event, as the triggers write it.
constexpr char kIssueSearchRebuild[] = R"sql(
DELETE FROM issue_search;
INSERT INTO issue_search (rowid, title, body)
  SELECT e.issue_id, e.title,
    replace(replace(replace(substr(e.record, 1, 65536), '\n', ' '), '\t', ' '), '\r', ' ')
  FROM events e JOIN (SELECT issue_id, min(id) AS id FROM events GROUP BY issue_id) f
    ON f.id = e.id
  WHERE e.issue_id IN (SELECT id FROM issues);
)sql";

// Triage and releases.
//   issues         gain the triage columns: the version a resolve holds
//                  from, the version that last reopened it, an ignore's or
//                  snooze's bounds, the user it is assigned to
//   issue_history  every triage change of an issue and every reopening by
//                  an event: by whom (empty: by an event), when, what
//   issue_merges   fingerprints merged into another issue's: its events,
//                  stored and to come, group there
//   event_splits   events split off into an issue of their own
constexpr char kTriage[] = R"sql(
ALTER TABLE issues ADD COLUMN resolved_version TEXT NOT NULL DEFAULT '';
ALTER TABLE issues ADD COLUMN regressed_version TEXT NOT NULL DEFAULT '';
ALTER TABLE issues ADD COLUMN until_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE issues ADD COLUMN until_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE issues ADD COLUMN assignee TEXT NOT NULL DEFAULT '';
CREATE TABLE issue_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  issue_id INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX issue_history_issue ON issue_history(issue_id, id);
CREATE TABLE issue_merges (
  from_fingerprint TEXT PRIMARY KEY,
  into_fingerprint TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX issue_merges_into ON issue_merges(into_fingerprint);
CREATE TABLE event_splits (
  event_id INTEGER PRIMARY KEY,
  fingerprint TEXT NOT NULL
);
)sql";

}  // namespace

const std::vector<std::string>& SqliteMigrations()
{
    static const std::vector<std::string> kMigrations = {
        kVersion1, kVersion2, kVersion3, std::string(kVersion4) + kIssueSearchRebuild, kTriage};
    return kMigrations;
}

const char* SqliteIssueSearchRebuild()
{
    return kIssueSearchRebuild;
}

bool MigrateSqlite(SqliteDatabase& db, const std::string& databasePath, std::string& error)
{
    const std::vector<std::string>& migrations = SqliteMigrations();
    const auto newest = static_cast<int64_t>(migrations.size());
    if (IsAt(db, newest)) {
        return true;
    }
    SqliteTransaction transaction(db);
    if (!transaction.began()) {
        error = "cannot lock " + databasePath + ": " + db.LastError();
        return false;
    }
    int64_t version = 0;
    if (!ReadVersion(db, databasePath, version, error)) {
        return false;
    }
    if (version > newest) {
        error = databasePath + " has schema version " + std::to_string(version) +
                ", newer than this program knows (" + std::to_string(newest) + ")";
        return false;
    }
    for (size_t step = static_cast<size_t>(version); step < migrations.size(); ++step) {
        if (!db.Execute(migrations[step], error)) {
            error = "cannot migrate " + databasePath + " to schema version " +
                    std::to_string(step + 1) + ": " + error;
            return false;
        }
    }
    if (!WriteVersion(db, newest, error)) {
        return false;
    }
    if (!transaction.Commit(error)) {
        error = "cannot store the schema of " + databasePath + ": " + error;
        return false;
    }
    return true;
}

}  // namespace store::sqlite
