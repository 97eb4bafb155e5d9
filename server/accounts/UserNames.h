#pragma once

// What a user's name may be, and how a name someone typed is written down.

#include <string>

namespace accounts {

constexpr size_t kMaxUserName = 64;

// 1..kMaxUserName of a-z, 0-9, '.', '_', '-', beginning with a letter or a
// digit: safe in a table, a log line and a URL alike.
bool IsValidUserName(const std::string& name);

// A name from a login form as the audit log keeps it: itself when valid,
// otherwise a mark, so that nothing a stranger typed reaches the log raw.
std::string AuditName(const std::string& typed);

}  // namespace accounts
