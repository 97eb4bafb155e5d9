#pragma once

// The issue list's query language.

#include <cstdint>
#include <string_view>

#include "Store.h"

namespace query {

// Applies a query to the filter:
//   kind:crash,core-dump      any of these kinds
//   app:scan*                 the program, '*' any run, letter case aside
//   version:>=5.2             an event of a client version within the bound
//                             (=, <, <=, >, >=; none: =); several all hold
//   host:UUID-or-IP           an event from that host
//   os:debian                 an event from a host whose system information
//                             says so: os and distribution (a part of the
//                             name), kernel (a part), arch, cpus, memory (the
//                             whole); '*' any run, letter case aside
//   is:unresolved             a state: unresolved, resolved, regressed, or
//                             one the store refuses until it keeps it
//   first-seen:<7d            first seen within the last 7 days; >7d: longer
//   last-seen:>24h            ago; with a date or UTC time, < before, > after
//   has:dump                  a core dump, or a crash linked to one
//   words "a phrase"          free text: each must be in the title or the
//                             first event's record
// Terms are joined by blanks and all must hold; a value with blanks goes in
// quotes (app:"my app"). False with "at N: ... expected ..." in error.
bool ApplyQuery(std::string_view text, int64_t nowMs, store::IssueFilter& filter,
                std::string& error);

}  // namespace query
