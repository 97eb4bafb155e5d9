/*
 * Maps roles and token scopes from and to their texts; both parsers return false and leave their
 * output untouched on a text they do not know.
 */
#include "Role.h"

namespace accounts {

const char* RoleName(Role role)
{
    switch (role) {
        case Role::kViewer:
            return "viewer";
        case Role::kMember:
            return "member";
        case Role::kAdmin:
            return "admin";
        case Role::kNone:
            break;
    }
    return "none";
}

bool ParseRole(const std::string& name, Role& role)
{
    // "none" is no candidate, so no text parses to kNone; comparing with RoleName keeps both
    // directions in step.
    for (const Role candidate : {Role::kViewer, Role::kMember, Role::kAdmin}) {
        if (name == RoleName(candidate)) {
            role = candidate;
            return true;
        }
    }
    return false;
}

bool ScopeRole(const std::string& scope, Role& role)
{
    if (scope == "read") {
        role = Role::kViewer;
        return true;
    }
    if (scope == "triage") {
        role = Role::kMember;
        return true;
    }
    return false;
}

}  // namespace accounts
