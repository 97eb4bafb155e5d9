#pragma once

// The SQLite store's schema and its migrations.

#include <string>
#include <vector>

namespace store::sqlite {

class SqliteDatabase;

// The SQLite store's schema as forward migrations: entry i takes a database
// from version i to version i + 1 (version 0 is an empty file). The
// PostgreSQL backend keeps the same tables and columns in its own dialect.
const std::vector<std::string>& SqliteMigrations();

// Statements that write the full-text index of every issue anew, from
// each one's first event (after regrouping).
const char* SqliteIssueSearchRebuild();

// Brings the database of db (at databasePath, for messages) to the newest
// schema in one transaction; a database at it is only read. A database
// newer than this build is refused.
bool MigrateSqlite(SqliteDatabase& db, const std::string& databasePath, std::string& error);

}  // namespace store::sqlite
