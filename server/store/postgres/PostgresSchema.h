#pragma once

// The PostgreSQL store's schema and its migrations.

#include <string>
#include <vector>

namespace store::postgres {

class PgConnection;

// The forward migrations, oldest first: step n brings version n + 1.
const std::vector<std::string>& PostgresMigrations();

// The newest schema version this build knows.
int PostgresSchemaVersion();

// Brings the database to the newest schema: each forward migration not yet
// applied runs in a transaction of its own, recorded in schema_version.
// Servers starting at once take turns (an advisory lock). A database newer
// than this build is refused.
bool MigratePostgres(PgConnection& connection, std::string& error);

}  // namespace store::postgres
