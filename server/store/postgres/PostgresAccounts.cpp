/*
 * Runs the account and audit queries: each method that takes values collects them in a PgParams,
 * builds the SQL from the texts that object returns, and hands both to Query. A false result means
 * the statement failed; a missing or already present row is no failure and is told through found,
 * added, removed or revoked. Where a write reports such a figure, it counts the rows that
 * RETURNING sends back. Single-row outputs are set only after success, while lists are emptied
 * before the query.
 */
#include "PostgresConnection.h"
#include "PostgresStore.h"

// The console's users, their API tokens and the audit log on the database
// server: one statement each, in a transaction of its own.
namespace store::postgres {

namespace {

// UserAt reads these columns by position, so a change of order here must be made there too, in
// step with UserRow's fields.
constexpr const char* kUserColumns = "name, role, password_hash, created_ms";
// TokenAt relies on this order in the same way: id is column 0 and created_ms column 4.
constexpr const char* kTokenColumns = "id, user_name, scope, digest, created_ms";

UserRow UserAt(const PgResult& rows, int row)
{
    return {PgText(rows, row, 0), PgText(rows, row, 1), PgText(rows, row, 2), PgInt(rows, row, 3)};
}

TokenRow TokenAt(const PgResult& rows, int row)
{
    return {PgInt(rows, row, 0), PgText(rows, row, 1), PgText(rows, row, 2), PgText(rows, row, 3),
            PgInt(rows, row, 4)};
}

}  // namespace

bool PostgresStore::AddUser(const UserRow& user, bool& added, std::string& error)
{
    PgParams params;
    // A taken name leaves the existing row as it is and returns no row, so added becomes false
    // while the call still succeeds. Checking and inserting in one statement leaves no gap in
    // which another session could add the name.
    const std::string sql = "INSERT INTO users (name, role, password_hash, created_ms) VALUES (" +
                            params.Text(user.name) + ", " + params.Text(user.role) + ", " +
                            params.Text(user.passwordHash) + ", " + params.Int(user.createdMs) +
                            ") ON CONFLICT (name) DO NOTHING RETURNING name";
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    added = PgRows(rows) == 1;
    return true;
}

bool PostgresStore::GetUser(const std::string& name, UserRow& user, bool& found, std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query(
            std::string("SELECT ") + kUserColumns + " FROM users WHERE name = " + params.Text(name),
            params, rows, error)) {
        return false;
    }
    // ON CONFLICT (name) in AddUser needs a unique index on name, so at most one row can match.
    found = PgRows(rows) == 1;
    if (found) {
        user = UserAt(rows, 0);
    }
    return true;
}

bool PostgresStore::ListUsers(std::vector<UserRow>& users, std::string& error)
{
    users.clear();
    PgResult rows;
    if (!Query(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name", PgParams(),
               rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        users.push_back(UserAt(rows, i));
    }
    return true;
}

bool PostgresStore::SetUserPassword(const std::string& name, const std::string& passwordHash,
                                    bool& found, std::string& error)
{
    PgParams params;
    PgResult rows;
    // RETURNING gives a row for a matched user even when the new hash equals the old one, so found
    // tells whether the name exists, not whether anything changed.
    if (!Query("UPDATE users SET password_hash = " + params.Text(passwordHash) +
                   " WHERE name = " + params.Text(name) + " RETURNING name",
               params, rows, error)) {
        return false;
    }
    found = PgRows(rows) == 1;
    return true;
}

bool PostgresStore::SetUserRole(const std::string& name, const std::string& role, bool& found,
                                std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query("UPDATE users SET role = " + params.Text(role) +
                   " WHERE name = " + params.Text(name) + " RETURNING name",
               params, rows, error)) {
        return false;
    }
    found = PgRows(rows) == 1;
    return true;
}

bool PostgresStore::RemoveUser(const std::string& name, bool& removed, std::string& error)
{
    // One statement: the user and their tokens go together.
    PgParams params;
    const std::string user = params.Text(name);
    PgResult rows;
    // PostgreSQL runs the token delete to its end although the outer delete never reads it. The
    // outer RETURNING covers users alone, so removed is false for an unknown name even if tokens
    // under it were deleted.
    if (!Query("WITH tokens AS (DELETE FROM api_tokens WHERE user_name = " + user +
                   ") DELETE FROM users WHERE name = " + user + " RETURNING name",
               params, rows, error)) {
        return false;
    }
    removed = PgRows(rows) == 1;
    return true;
}

bool PostgresStore::AddToken(TokenRow& token, std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query("INSERT INTO api_tokens (user_name, scope, digest, created_ms) VALUES (" +
                   params.Text(token.user) + ", " + params.Text(token.scope) + ", " +
                   params.Text(token.digest) + ", " + params.Int(token.createdMs) +
                   ") RETURNING id",
               params, rows, error)) {
        return false;
    }
    // The id comes from the database; the caller's other fields stay as given.
    token.id = PgInt(rows, 0, 0);
    return true;
}

bool PostgresStore::FindToken(const std::string& digest, TokenRow& token, bool& found,
                              std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query(std::string("SELECT ") + kTokenColumns +
                   " FROM api_tokens WHERE digest = " + params.Text(digest),
               params, rows, error)) {
        return false;
    }
    found = PgRows(rows) == 1;
    if (found) {
        token = TokenAt(rows, 0);
    }
    return true;
}

bool PostgresStore::ListTokens(const std::string& user, std::vector<TokenRow>& tokens,
                               std::string& error)
{
    tokens.clear();
    PgParams params;
    PgResult rows;
    if (!Query(std::string("SELECT ") + kTokenColumns +
                   " FROM api_tokens WHERE user_name = " + params.Text(user) + " ORDER BY id",
               params, rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        tokens.push_back(TokenAt(rows, i));
    }
    return true;
}

bool PostgresStore::RevokeTokens(const std::string& user, int64_t id, int64_t& revoked,
                                 std::string& error)
{
    PgParams params;
    const std::string tokenId = params.Int(id);
    PgResult rows;
    // An id of 0 makes the first half of the test true and revokes all of the user's tokens; 7
    // revokes only token 7. The user name is tested in both cases, so the id of another user's
    // token removes nothing.
    if (!Query("DELETE FROM api_tokens WHERE user_name = " + params.Text(user) + " AND (" +
                   tokenId + " = 0 OR id = " + tokenId + ") RETURNING id",
               params, rows, error)) {
        return false;
    }
    revoked = PgRows(rows);
    return true;
}

bool PostgresStore::AddAudit(const AuditRow& row, std::string& error)
{
    PgParams params;
    PgResult rows;
    return Query("INSERT INTO audit_log (at_ms, actor, action, target, address) VALUES (" +
                     params.Int(row.atMs) + ", " + params.Text(row.actor) + ", " +
                     params.Text(row.action) + ", " + params.Text(row.target) + ", " +
                     params.Text(row.address) + ")",
                 params, rows, error);
}

bool PostgresStore::ListAudit(int64_t beforeId, int limit, std::vector<AuditRow>& rows,
                              std::string& error)
{
    rows.clear();
    PgParams params;
    const std::string before = params.Int(beforeId);
    PgResult result;
    // Pages run backwards by id: with ids 1 to 250 and a limit of 100, beforeId 0 gives 250 down
    // to 151, and passing 151 next gives 150 down to 51.
    if (!Query("SELECT id, at_ms, actor, action, target, address FROM audit_log WHERE " + before +
                   " = 0 OR id < " + before + " ORDER BY id DESC LIMIT " + params.Int(limit),
               params, result, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(result); ++i) {
        rows.push_back({PgInt(result, i, 0), PgInt(result, i, 1), PgText(result, i, 2),
                        PgText(result, i, 3), PgText(result, i, 4), PgText(result, i, 5)});
    }
    return true;
}

bool PostgresStore::PruneAudit(int64_t beforeMs, int64_t& removed, std::string& error)
{
    PgParams params;
    PgResult rows;
    // The bound is exclusive: a row stamped exactly beforeMs stays. An id comes back for each
    // deleted row, so a large prune also returns a large result.
    if (!Query("DELETE FROM audit_log WHERE at_ms < " + params.Int(beforeMs) + " RETURNING id",
               params, rows, error)) {
        return false;
    }
    removed = PgRows(rows);
    return true;
}

}  // namespace store::postgres
