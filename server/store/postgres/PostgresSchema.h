#pragma once

// The PostgreSQL store's schema and its migrations.

#include <string>
#include <vector>

namespace store::postgres {

class PgConnection;

// The schema as forward migrations: entry i takes a database from version
// i to version i + 1.
const std::vector<std::string>& PostgresMigrations();

// The newest schema version this build knows.
int PostgresSchemaVersion();

// Statements that write the full-text index of every issue anew, from
// each one's first event (after regrouping).
const char* PostgresIssueSearchRebuild();

// Brings the database to the newest schema: each forward migration not yet
// applied runs in a transaction of its own, recorded in schema_version.
// Servers starting at once take turns (an advisory lock). A database newer
// than this build is refused.
bool MigratePostgres(PgConnection& connection, std::string& error);
// The same, up to the target version only (never down): a store as an
// older build left it.
bool MigratePostgres(PgConnection& connection, int target, std::string& error);

// The version whose step partitions the events by day.
int PostgresVersionPartitioningEvents();

}  // namespace store::postgres
