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
// {"entries":[{"id","at_ms","actor","action","target","address"}],"next_before":N|null}
std::string AuditJson(const std::vector<store::AuditRow>& rows, bool more);

}  // namespace query
