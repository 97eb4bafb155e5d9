#include "Accounts.h"

#include "PasswordHash.h"
#include "Secrets.h"
#include "UserNames.h"

namespace accounts {

namespace {

bool CheckName(const std::string& name, std::string& error)
{
    if (!IsValidUserName(name)) {
        error =
            "a user name is 1 to 64 of a-z, 0-9, '.', '_' and '-', beginning with a letter "
            "or a digit";
        return false;
    }
    return true;
}

// A hash checked for an unknown name, so that it costs what a known one does.
const std::string& DecoyHash()
{
    static const std::string hash = HashPassword(NewSecret(16));
    return hash;
}

}  // namespace

bool StoreHasUsers(store::Store& store)
{
    std::vector<store::UserRow> users;
    std::string error;
    return store.ListUsers(users, error) && !users.empty();
}

bool Accounts::Audit(const std::string& actor, const std::string& action, const std::string& target,
                     const std::string& address, int64_t nowMs, std::string& error)
{
    store::AuditRow row;
    row.atMs = nowMs;
    row.actor = actor;
    row.action = action;
    row.target = target;
    row.address = address;
    return m_store.AddAudit(row, error);
}

bool Accounts::AddUser(const std::string& name, Role role, const std::string& actor, int64_t nowMs,
                       std::string& password, std::string& error)
{
    if (!CheckName(name, error)) {
        return false;
    }
    password = NewSecret(kPasswordBytes);
    store::UserRow user;
    user.name = name;
    user.role = RoleName(role);
    user.passwordHash = HashPassword(password);
    user.createdMs = nowMs;
    if (password.empty() || user.passwordHash.empty()) {
        error = "no password could be made";
        return false;
    }
    bool added = false;
    if (!m_store.AddUser(user, added, error)) {
        return false;
    }
    if (!added) {
        error = "there is a user " + name + " already";
        return false;
    }
    return Audit(actor, "user add", name + " as " + user.role, m_address, nowMs, error);
}

bool Accounts::ResetPassword(const std::string& name, const std::string& actor, int64_t nowMs,
                             std::string& password, std::string& error)
{
    if (!CheckName(name, error)) {
        return false;
    }
    password = NewSecret(kPasswordBytes);
    const std::string hash = HashPassword(password);
    if (password.empty() || hash.empty()) {
        error = "no password could be made";
        return false;
    }
    bool found = false;
    if (!m_store.SetUserPassword(name, hash, found, error)) {
        return false;
    }
    if (!found) {
        error = "there is no user " + name;
        return false;
    }
    return Audit(actor, "user reset", name, m_address, nowMs, error);
}

bool Accounts::SetRole(const std::string& name, Role role, const std::string& actor, int64_t nowMs,
                       std::string& error)
{
    if (role == Role::kNone) {
        error = "a role is admin, member or viewer";
        return false;
    }
    bool found = false;
    if (!CheckName(name, error) || !m_store.SetUserRole(name, RoleName(role), found, error)) {
        return false;
    }
    if (!found) {
        error = "there is no user " + name;
        return false;
    }
    return Audit(actor, "user role", name + " as " + RoleName(role), m_address, nowMs, error);
}

bool Accounts::RemoveUser(const std::string& name, const std::string& actor, int64_t nowMs,
                          std::string& error)
{
    bool removed = false;
    if (!CheckName(name, error) || !m_store.RemoveUser(name, removed, error)) {
        return false;
    }
    if (!removed) {
        error = "there is no user " + name;
        return false;
    }
    return Audit(actor, "user remove", name, m_address, nowMs, error);
}

bool Accounts::ListUsers(std::vector<store::UserRow>& users, std::string& error)
{
    return m_store.ListUsers(users, error);
}

bool Accounts::CreateToken(const std::string& name, const std::string& scope,
                           const std::string& actor, int64_t nowMs, std::string& secret,
                           int64_t& id, std::string& error)
{
    Role scopeRole = Role::kNone;
    if (!ScopeRole(scope, scopeRole)) {
        error = "a token's scope is read or triage";
        return false;
    }
    store::UserRow user;
    bool found = false;
    if (!CheckName(name, error) || !m_store.GetUser(name, user, found, error)) {
        return false;
    }
    if (!found) {
        error = "there is no user " + name;
        return false;
    }
    const std::string random = NewSecret(kTokenBytes);
    if (random.empty()) {
        error = "no token could be made";
        return false;
    }
    secret = kTokenPrefix + random;
    store::TokenRow token;
    token.user = name;
    token.scope = scope;
    token.digest = Sha256Hex(secret);
    token.createdMs = nowMs;
    if (!m_store.AddToken(token, error)) {
        return false;
    }
    id = token.id;
    return Audit(actor, "token create", name + " token " + std::to_string(id) + " " + scope,
                 m_address, nowMs, error);
}

bool Accounts::RevokeTokens(const std::string& name, int64_t id, const std::string& actor,
                            int64_t nowMs, int64_t& revoked, std::string& error)
{
    if (!CheckName(name, error) || !m_store.RevokeTokens(name, id, revoked, error)) {
        return false;
    }
    if (revoked == 0) {
        error = id == 0 ? name + " has no token" : name + " has no token " + std::to_string(id);
        return false;
    }
    const std::string what = id == 0 ? "every token" : "token " + std::to_string(id);
    return Audit(actor, "token revoke", name + " " + what, m_address, nowMs, error);
}

bool Accounts::Login(const std::string& name, const std::string& password,
                     const std::string& address, int64_t nowMs, Identity& identity,
                     std::string& error)
{
    store::UserRow user;
    bool found = false;
    if (IsValidUserName(name) && !m_store.GetUser(name, user, found, error)) {
        return false;
    }
    const bool right = CheckPassword(password, found ? user.passwordHash : DecoyHash()) && found;
    Role role = Role::kNone;
    if (!right || !ParseRole(user.role, role)) {
        Audit(AuditName(name), "login failed", AuditName(name), address, nowMs, error);
        return false;
    }
    identity.user = user.name;
    identity.role = role;
    identity.passwordHash = user.passwordHash;
    return true;
}

bool Accounts::IdentifyToken(const std::string& secret, Identity& identity, std::string& error)
{
    if (secret.compare(0, std::string(kTokenPrefix).size(), kTokenPrefix) != 0) {
        return false;
    }
    // Looked up by digest: the lookup's timing tells nothing of the secret.
    store::TokenRow token;
    bool found = false;
    if (!m_store.FindToken(Sha256Hex(secret), token, found, error) || !found) {
        return false;
    }
    store::UserRow user;
    Role scopeRole = Role::kNone;
    Role userRole = Role::kNone;
    if (!m_store.GetUser(token.user, user, found, error) || !found ||
        !ScopeRole(token.scope, scopeRole) || !ParseRole(user.role, userRole)) {
        return false;
    }
    identity.user = user.name;
    identity.role = scopeRole < userRole ? scopeRole : userRole;
    identity.passwordHash.clear();
    return true;
}

bool Accounts::Refresh(Identity& identity, std::string& error)
{
    store::UserRow user;
    bool found = false;
    Role role = Role::kNone;
    if (!m_store.GetUser(identity.user, user, found, error) || !found ||
        user.passwordHash != identity.passwordHash || !ParseRole(user.role, role)) {
        return false;
    }
    identity.role = role;
    return true;
}

}  // namespace accounts
