#pragma once

// The SQLite store's schema and its migrations.

#include <string>
#include <vector>

namespace store::sqlite {

// The SQLite store's schema as forward migrations: entry i takes a database
// from version i to version i + 1 (version 0 is an empty file). The
// PostgreSQL backend keeps the same tables and columns in its own dialect.
const std::vector<std::string>& SqliteMigrations();

}  // namespace store::sqlite
