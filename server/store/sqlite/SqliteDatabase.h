#pragma once

// A SQLite connection and its statements, with the store's waits and failures.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace store::sqlite {

// One prepared statement, reset when the holder goes: bind by position from 1,
// step, read columns from 0. Every value goes in as a bound parameter.
class SqliteStatement {
public:
    explicit SqliteStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& Bind(int index, int64_t value);
    SqliteStatement& Bind(int index, std::string_view text);
    SqliteStatement& Bind(int index, const std::string& text)
    {
        return Bind(index, std::string_view(text));
    }
    SqliteStatement& Bind(int index, const char* text)
    {
        return Bind(index, std::string_view(text));
    }
    // Binds text without copying it: text must stay where it is until the
    // holder goes (the write path binds the batch's own strings).
    SqliteStatement& BindInPlace(int index, std::string_view text);

    // The position of a named parameter (":name"), 0 when sql has none.
    int ParameterIndex(const char* name) const;

    // True with a row; false when done or failed (ok() tells which).
    bool Step();
    // Steps once for a statement without rows; true when it ran.
    bool Run();
    bool ok() const { return m_ok; }

    int64_t Int(int column) const;
    std::string Text(int column) const;
    // The column's text, valid until the next step or the holder goes.
    std::string_view View(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3_stmt* m_statement;
    bool m_ok = true;
};

// A connection with a cache of prepared statements. Not thread-safe: one
// thread at a time uses it.
class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    bool Open(const std::string& path, std::string& error);

    // A cached statement for sql, ready to bind; null when sql does not
    // compile (the error then says why).
    std::unique_ptr<SqliteStatement> Prepare(const std::string& sql);
    // The same for a string constant, found by its address: nothing is
    // allocated once it is prepared. A statement that does not compile
    // fails its first step (the error then says why).
    SqliteStatement Constant(const char* sql);
    // Statements without parameters, separated by semicolons.
    bool Execute(const std::string& sql, std::string& error);

    // The latest error of this connection, and whether it was the
    // database's state (locked, busy, a full disk, an I/O error, read-only,
    // out of memory) rather than a statement's values.
    std::string LastError() const;
    bool LastWasStoreWide() const;

    int64_t Changes() const;
    int64_t LastInsertId() const;
    sqlite3* handle() { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_statements;
    std::unordered_map<const char*, sqlite3_stmt*> m_constants;
};

// BEGIN IMMEDIATE, then ROLLBACK unless Commit succeeded.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    bool began() const { return m_began; }
    bool Commit(std::string& error);

private:
    SqliteDatabase& m_db;
    bool m_began = false;
    bool m_done = false;
};

}  // namespace store::sqlite
