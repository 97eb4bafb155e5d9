#pragma once

#include <string>
#include <vector>

#include "Store.h"

// The console's answers about its users and its audit log. No password
// hash or token digest is ever part of them.
namespace query {

// {"user":"ann","role":"member"}: who the caller is; user null for the
// console_token or a console without logins.
std::string WhoAmIJson(const std::string& user, const std::string& role);
// {"users":[{"name","role","created_ms"}]}
std::string UsersJson(const std::vector<store::UserRow>& users);
// {"user":"ann","role":"member","password":"..."}: a new or reset password,
// handed out this once.
std::string NewPasswordJson(const std::string& user, const std::string& role,
                            const std::string& password);
// {"user","role"}: a user as they are now.
std::string UserJson(const std::string& user, const std::string& role);
// {"tokens":[{"id","scope","created_ms"}]}: no digest.
std::string TokensJson(const std::vector<store::TokenRow>& tokens);
// {"id":N,"scope":"read","token":"vxt_..."}: a new token, shown this once.
std::string NewTokenJson(int64_t id, const std::string& scope, const std::string& secret);
// {"revoked":N}
std::string RevokedJson(int64_t revoked);
// {"entries":[{"id","at_ms","actor","action","target","address"}],"next_before":N|null}
std::string AuditJson(const std::vector<store::AuditRow>& rows, bool more);

}  // namespace query
