#pragma once

// The least role each console API route needs: the one table of it.

#include <string>

#include "Role.h"

namespace console {

// The least role that may call method on path ("HEAD" as "GET"). A route
// the table does not name needs an admin, so that a route added without
// its line is closed rather than open.
accounts::Role LeastRole(const std::string& method, const std::string& path);

}  // namespace console
