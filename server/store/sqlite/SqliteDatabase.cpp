/*
 * Wraps SQLite's C calls so that a statement is compiled once per connection and then reused. The
 * database object owns the compiled statements in two caches and finalizes them when it closes; a
 * statement holder only borrows one, and resets it and clears its bindings when it goes. Bind and
 * step failures gather in the holder's flag, so a chain of binds needs a single check at the end.
 * Transactions run through the same cache and roll back unless the commit succeeded.
 */
#include "SqliteDatabase.h"

#include <sqlite3.h>

#include <mutex>

namespace store::sqlite {

SqliteStatement::~SqliteStatement()
{
    if (m_statement == nullptr) {
        return;
    }
    ::sqlite3_reset(m_statement);
    ::sqlite3_clear_bindings(m_statement);
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value)
{
    if (::sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) {
        m_ok = false;
    }
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT: the text is copied, so temporaries may be bound.
    if (::sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8) != SQLITE_OK) {
        m_ok = false;
    }
    return *this;
}

SqliteStatement& SqliteStatement::BindInPlace(int index, std::string_view text)
{
    // SQLITE_STATIC makes SQLite keep the pointer itself, so the bytes are read during the step,
    // not here.
    if (::sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC,
                              SQLITE_UTF8) != SQLITE_OK) {
        m_ok = false;
    }
    return *this;
}

int SqliteStatement::ParameterIndex(const char* name) const
{
    return ::sqlite3_bind_parameter_index(m_statement, name);
}

bool SqliteStatement::Step()
{
    // A failed bind or a statement that did not compile stops here, so SQL never runs with a
    // parameter missing. The flag is never set back, so every later step of this holder fails too.
    if (!m_ok || m_statement == nullptr) {
        m_ok = false;
        return false;
    }
    const int result = ::sqlite3_step(m_statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        m_ok = false;
    }
    return false;
}

bool SqliteStatement::Run()
{
    // The step's result is false for a finished statement as well as a failed one, so the answer
    // comes from the flag.
    Step();
    return m_ok;
}

int64_t SqliteStatement::Int(int column) const
{
    return ::sqlite3_column_int64(m_statement, column);
}

std::string SqliteStatement::Text(int column) const
{
    const unsigned char* text = ::sqlite3_column_text(m_statement, column);
    if (text == nullptr) {
        return std::string();
    }
    // Asked after the text, because fetching the text may convert the column and change its byte
    // count. The count also keeps text with embedded zero bytes whole.
    const int size = ::sqlite3_column_bytes(m_statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string_view SqliteStatement::View(int column) const
{
    const unsigned char* text = ::sqlite3_column_text(m_statement, column);
    if (text == nullptr) {
        return std::string_view();
    }
    const int size = ::sqlite3_column_bytes(m_statement, column);
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

bool SqliteStatement::IsNull(int column) const
{
    return ::sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

SqliteDatabase::~SqliteDatabase()
{
    // Statements go before the connection: sqlite3_close_v2 puts off the real close while any are
    // left.
    for (auto& entry : m_statements) {
        ::sqlite3_finalize(entry.second);
    }
    for (auto& entry : m_constants) {
        ::sqlite3_finalize(entry.second);
    }
    if (m_db != nullptr) {
        ::sqlite3_close_v2(m_db);
    }
}

bool SqliteDatabase::Open(const std::string& path, std::string& error)
{
    // The library's figures of its own memory take a global mutex on every
    // allocation; nothing reads them. Only possible before its first use.
    static std::once_flag unmeasured;
    std::call_once(unmeasured, [] { ::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (::sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message; it stays in m_db and
        // the destructor closes it. Without memory for a handle there is none to ask.
        error = "cannot open " + path + ": " +
                (m_db != nullptr ? ::sqlite3_errmsg(m_db) : "out of memory");
        return false;
    }
    ::sqlite3_extended_result_codes(m_db, 1);
    // Another process (a query command, an import) may hold the lock for a
    // moment; wait rather than fail.
    ::sqlite3_busy_timeout(m_db, 10000);
    return true;
}

std::unique_ptr<SqliteStatement> SqliteDatabase::Prepare(const std::string& sql)
{
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        sqlite3_stmt* statement = nullptr;
        if (::sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        // Only statements that compiled are cached, so a failed text is compiled afresh next time.
        // Holders of the same text share one statement, with its bindings and its position, so one
        // must go before the next is used.
        found = m_statements.emplace(sql, statement).first;
    }
    return std::make_unique<SqliteStatement>(found->second);
}

SqliteStatement SqliteDatabase::Constant(const char* sql)
{
    auto found = m_constants.find(sql);
    if (found == m_constants.end()) {
        sqlite3_stmt* statement = nullptr;
        if (::sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK) {
            // A holder of null fails its first step, which lets callers chain Run without a null
            // check.
            return SqliteStatement(nullptr);
        }
        found = m_constants.emplace(sql, statement).first;
    }
    return SqliteStatement(found->second);
}

bool SqliteDatabase::Execute(const std::string& sql, std::string& error)
{
    char* message = nullptr;
    if (::sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : LastError();
        ::sqlite3_free(message);
        return false;
    }
    return true;
}

std::string SqliteDatabase::LastError() const
{
    return m_db != nullptr ? ::sqlite3_errmsg(m_db) : "no database";
}

bool SqliteDatabase::LastWasStoreWide() const
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (::sqlite3_extended_errcode(m_db) & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

int64_t SqliteDatabase::Changes() const
{
    return ::sqlite3_changes64(m_db);
}

int64_t SqliteDatabase::LastInsertId() const
{
    return ::sqlite3_last_insert_rowid(m_db);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : m_db(db)
{
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // at a later statement.
    m_began = m_db.Constant("BEGIN IMMEDIATE").Run();
}

SqliteTransaction::~SqliteTransaction()
{
    if (m_began && !m_done) {
        m_db.Constant("ROLLBACK").Run();
    }
}

bool SqliteTransaction::Commit(std::string& error)
{
    if (!m_began) {
        error = "no transaction: " + m_db.LastError();
        return false;
    }
    // On failure m_done stays false, so the destructor still rolls back.
    if (!m_db.Constant("COMMIT").Run()) {
        error = m_db.LastError();
        return false;
    }
    m_done = true;
    return true;
}

}  // namespace store::sqlite
