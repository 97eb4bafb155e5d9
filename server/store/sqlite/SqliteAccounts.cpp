/*
 * Keeps users, API tokens and audit rows in SQLite through prepared statements. Each writing
 * method holds m_writeMutex from preparing its statement until it has read the result, while each
 * reading method leases a reader connection for the length of the call. The return value tells
 * only whether the database work succeeded; whether a row was there or changed comes back in a
 * separate flag or count, which has meaning only when the call returned true.
 */
#include <mutex>

#include "SqliteReaderLease.h"
#include "SqliteStore.h"

// The console's users, their API tokens and the audit log in the embedded
// store: reads on a reader connection, writes on the writer's.
namespace store::sqlite {

namespace {

// Returns null with error filled in when the SQL cannot be prepared, so callers need only test the
// pointer and return false.
std::unique_ptr<SqliteStatement> Statement(SqliteDatabase& db, const char* sql, std::string& error)
{
    std::unique_ptr<SqliteStatement> statement = db.Prepare(sql);
    if (statement == nullptr) {
        error = "cannot prepare a statement: " + db.LastError();
    }
    return statement;
}

// For statements whose rows nobody reads; on failure it copies the connection's last error out.
bool Ran(SqliteDatabase& db, SqliteStatement& statement, std::string& error)
{
    if (!statement.Run()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// A query that ended without a row: true unless it failed.
bool Finished(SqliteDatabase& db, const SqliteStatement& statement, std::string& error)
{
    // Step gives false both at the end of the rows and on an error, and ok() tells the two apart.
    if (!statement.ok()) {
        error = db.LastError();
        return false;
    }
    return true;
}

// The order of these columns is the order ReadUser and ReadToken index them in, so a column added
// here needs its place there too.
constexpr const char* kUserColumns = "name, role, password_hash, created_ms";
constexpr const char* kTokenColumns = "id, user_name, scope, digest, created_ms";

UserRow ReadUser(const SqliteStatement& row)
{
    return {row.Text(0), row.Text(1), row.Text(2), row.Int(3)};
}

TokenRow ReadToken(const SqliteStatement& row)
{
    return {row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4)};
}

}  // namespace

// A name already taken is not an error: the stored user stays as it is, added becomes false and
// the call returns true.
bool SqliteStore::AddUser(const UserRow& user, bool& added, std::string& error)
{
    // Held past the INSERT, because Changes() speaks of the connection's latest statement and
    // another writer's would replace the figure.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto insert = Statement(m_writer,
                            "INSERT INTO users (name, role, password_hash, created_ms) "
                            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (name) DO NOTHING",
                            error);
    if (insert == nullptr || !Ran(m_writer,
                                  insert->Bind(1, user.name)
                                      .Bind(2, user.role)
                                      .Bind(3, user.passwordHash)
                                      .Bind(4, user.createdMs),
                                  error)) {
        return false;
    }
    added = m_writer.Changes() == 1;
    return true;
}

// Has three outcomes: true with found set and user filled, true with found false and user
// untouched, or false with an error.
bool SqliteStore::GetUser(const std::string& name, UserRow& user, bool& found, std::string& error)
{
    // Declared before the query, so it is destroyed after it: the statement is gone before the
    // connection is given back.
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(
        lease.db(), (std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?1").c_str(),
        error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, name);
    // The name is looked up by equality, so one Step is enough; a false here still has to go
    // through Finished to tell no such user from a failed read.
    found = query->Step();
    if (found) {
        user = ReadUser(*query);
        return true;
    }
    return Finished(lease.db(), *query, error);
}

bool SqliteStore::ListUsers(std::vector<UserRow>& users, std::string& error)
{
    users.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(
        lease.db(), (std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name").c_str(),
        error);
    if (query == nullptr) {
        return false;
    }
    // Finished after the loop matters, since a read that fails midway ends the loop just as the
    // last row does. In that case users still holds the rows read so far.
    while (query->Step()) {
        users.push_back(ReadUser(*query));
    }
    return Finished(lease.db(), *query, error);
}

bool SqliteStore::SetUserPassword(const std::string& name, const std::string& passwordHash,
                                  bool& found, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto update = Statement(m_writer, "UPDATE users SET password_hash = ?2 WHERE name = ?1", error);
    if (update == nullptr || !Ran(m_writer, update->Bind(1, name).Bind(2, passwordHash), error)) {
        return false;
    }
    // SQLite counts a row that the UPDATE matched even if the new value equals the old, so found
    // tells whether the user exists and not whether the hash differs.
    found = m_writer.Changes() == 1;
    return true;
}

// Works as SetUserPassword does; the role is stored as given, with no check here of its value.
bool SqliteStore::SetUserRole(const std::string& name, const std::string& role, bool& found,
                              std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto update = Statement(m_writer, "UPDATE users SET role = ?2 WHERE name = ?1", error);
    if (update == nullptr || !Ran(m_writer, update->Bind(1, name).Bind(2, role), error)) {
        return false;
    }
    found = m_writer.Changes() == 1;
    return true;
}

// Deletes the user and the tokens in one transaction, so that no token outlives its user. Each
// early return leaves before Commit.
bool SqliteStore::RemoveUser(const std::string& name, bool& removed, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    SqliteTransaction transaction(m_writer);
    if (!transaction.began()) {
        error = m_writer.LastError();
        return false;
    }
    auto user = Statement(m_writer, "DELETE FROM users WHERE name = ?1", error);
    if (user == nullptr || !Ran(m_writer, user->Bind(1, name), error)) {
        return false;
    }
    // Read before the second DELETE, which would overwrite the count. For a user with three tokens
    // Changes() is 1 here and 3 after the tokens are gone.
    removed = m_writer.Changes() == 1;
    // Runs even when no user matched, so tokens left under that name are removed as well.
    auto tokens = Statement(m_writer, "DELETE FROM api_tokens WHERE user_name = ?1", error);
    if (tokens == nullptr || !Ran(m_writer, tokens->Bind(1, name), error)) {
        return false;
    }
    return transaction.Commit(error);
}

// Stores the token and writes the id the database gave it back into token.id; the id passed in is
// not used.
bool SqliteStore::AddToken(TokenRow& token, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto insert = Statement(m_writer,
                            "INSERT INTO api_tokens (user_name, scope, digest, created_ms) "
                            "VALUES (?1, ?2, ?3, ?4) RETURNING id",
                            error);
    if (insert == nullptr) {
        return false;
    }
    insert->Bind(1, token.user).Bind(2, token.scope).Bind(3, token.digest).Bind(4, token.createdMs);
    // The INSERT must return its one row, so no row here is a failure.
    if (!insert->Step()) {
        error = "cannot store the token: " + m_writer.LastError();
        return false;
    }
    token.id = insert->Int(0);
    // RETURNING's statement is finished by stepping past its row.
    insert->Step();
    return Finished(m_writer, *insert, error);
}

// Looks a token up by its digest, which the caller must have computed in the same way as the one
// stored. The token is overwritten only when found is true.
bool SqliteStore::FindToken(const std::string& digest, TokenRow& token, bool& found,
                            std::string& error)
{
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(
        lease.db(),
        (std::string("SELECT ") + kTokenColumns + " FROM api_tokens WHERE digest = ?1").c_str(),
        error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, digest);
    found = query->Step();
    if (found) {
        token = ReadToken(*query);
        return true;
    }
    return Finished(lease.db(), *query, error);
}

bool SqliteStore::ListTokens(const std::string& user, std::vector<TokenRow>& tokens,
                             std::string& error)
{
    // Cleared before the lease is taken, so a failure there leaves an empty list and not an
    // earlier one.
    tokens.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(lease.db(),
                           (std::string("SELECT ") + kTokenColumns +
                            " FROM api_tokens WHERE user_name = ?1 ORDER BY id")
                               .c_str(),
                           error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, user);
    while (query->Step()) {
        tokens.push_back(ReadToken(*query));
    }
    return Finished(lease.db(), *query, error);
}

// An id of 0 removes all of the user's tokens, another value only that one. The user name must
// match in both cases, so an id that belongs to someone else removes nothing and gives revoked 0.
bool SqliteStore::RevokeTokens(const std::string& user, int64_t id, int64_t& revoked,
                               std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto remove = Statement(
        m_writer, "DELETE FROM api_tokens WHERE user_name = ?1 AND (?2 = 0 OR id = ?2)", error);
    if (remove == nullptr || !Ran(m_writer, remove->Bind(1, user).Bind(2, id), error)) {
        return false;
    }
    revoked = m_writer.Changes();
    return true;
}

// Appends a row; the row's own id is ignored and the new one is not reported back.
bool SqliteStore::AddAudit(const AuditRow& row, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    auto insert = Statement(m_writer,
                            "INSERT INTO audit_log (at_ms, actor, action, target, address) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            error);
    return insert != nullptr && Ran(m_writer,
                                    insert->Bind(1, row.atMs)
                                        .Bind(2, row.actor)
                                        .Bind(3, row.action)
                                        .Bind(4, row.target)
                                        .Bind(5, row.address),
                                    error);
}

// Pages backwards from the newest row. With ids 1 to 5 and a limit of 2, beforeId 0 gives 5 and 4,
// then beforeId 4 gives 3 and 2. Paging by id keeps later pages steady while new rows are added.
bool SqliteStore::ListAudit(int64_t beforeId, int limit, std::vector<AuditRow>& rows,
                            std::string& error)
{
    rows.clear();
    ReaderLease lease(*this, error);
    if (!lease) {
        return false;
    }
    auto query = Statement(lease.db(),
                           "SELECT id, at_ms, actor, action, target, address FROM audit_log "
                           "WHERE ?1 = 0 OR id < ?1 ORDER BY id DESC LIMIT ?2",
                           error);
    if (query == nullptr) {
        return false;
    }
    query->Bind(1, beforeId).Bind(2, static_cast<int64_t>(limit));
    while (query->Step()) {
        // The values follow the column order of the SELECT above as well as the field order of
        // AuditRow.
        rows.push_back({query->Int(0), query->Int(1), query->Text(2), query->Text(3),
                        query->Text(4), query->Text(5)});
    }
    return Finished(lease.db(), *query, error);
}

bool SqliteStore::PruneAudit(int64_t beforeMs, int64_t& removed, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // The comparison is strict, so a row stamped exactly beforeMs stays.
    auto remove = Statement(m_writer, "DELETE FROM audit_log WHERE at_ms < ?1", error);
    if (remove == nullptr || !Ran(m_writer, remove->Bind(1, beforeMs), error)) {
        return false;
    }
    removed = m_writer.Changes();
    return true;
}

}  // namespace store::sqlite
