/*
 * Checks names character by character and swaps an invalid one for a fixed mark.
 */
#include "UserNames.h"

namespace accounts {

namespace {

bool IsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsValidUserName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxUserName || !IsAlnum(name.front())) {
        return false;
    }
    for (const char c : name) {
        if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string AuditName(const std::string& typed)
{
    // A valid name has no parentheses or spaces, so the mark cannot pass for a user.
    return IsValidUserName(typed) ? typed : "(not a user name)";
}

}  // namespace accounts
