#pragma once

// Who may do what in the console: the roles, and the scopes of API tokens.

#include <string>

namespace accounts {

// Ordered: each role may do what the ones below it may.
enum class Role { kNone = 0, kViewer = 1, kMember = 2, kAdmin = 3 };

// "viewer", "member", "admin"; "none" for kNone.
const char* RoleName(Role role);
// False for a name that is no role (or "none").
bool ParseRole(const std::string& name, Role& role);

// An API token's scope as the role it acts with at most: "read" a viewer,
// "triage" a member. False for any other scope.
bool ScopeRole(const std::string& scope, Role& role);

}  // namespace accounts
