/*
 * Decides which role a request needs by going through a fixed table from the top; the first row
 * whose method and pattern both fit gives the role. Pattern and path are cut into segments by the
 * same function and compared pairwise, so a '*' cannot reach across a slash. What no row fits ends
 * at kAdmin.
 */
#include "RouteRoles.h"

#include <vector>

namespace console {

namespace {

using accounts::Role;

struct RouteRole {
    const char* method;
    // '*' is one path segment, a final "**" the rest of the path.
    const char* pattern;
    Role least;
};

// No two rows fit the same method and path, so their order is free for now. A new row that
// overlaps a wider one must stand above it.
constexpr RouteRole kRoutes[] = {
    {"GET", "/api/issues", Role::kViewer},
    {"GET", "/api/issues/*", Role::kViewer},
    {"GET", "/api/issues/*/events", Role::kViewer},
    {"GET", "/api/issues/*/counts", Role::kViewer},
    {"GET", "/api/issues/*/facets", Role::kViewer},
    {"POST", "/api/issues/*/resolve", Role::kMember},
    {"POST", "/api/issues/*/reopen", Role::kMember},
    {"POST", "/api/issues/*/triage", Role::kMember},
    {"POST", "/api/triage", Role::kMember},
    {"POST", "/api/issues/*/merge", Role::kMember},
    {"POST", "/api/events/*/split", Role::kMember},
    {"GET", "/api/issues/*/history", Role::kViewer},
    {"GET", "/api/versions", Role::kViewer},
    {"GET", "/api/events/*", Role::kViewer},
    {"GET", "/api/events/*/download", Role::kViewer},
    {"POST", "/api/events/*/download-ticket", Role::kViewer},
    {"GET", "/api/hosts", Role::kViewer},
    {"GET", "/api/hosts/**", Role::kViewer},
    {"GET", "/api/counts", Role::kViewer},
    {"GET", "/api/server", Role::kViewer},
    {"GET", "/api/alerts", Role::kViewer},
    {"GET", "/api/me", Role::kViewer},
    {"GET", "/api/users", Role::kAdmin},
    {"POST", "/api/users", Role::kAdmin},
    {"POST", "/api/users/*/role", Role::kAdmin},
    {"POST", "/api/users/*/reset", Role::kAdmin},
    {"POST", "/api/users/*/remove", Role::kAdmin},
    {"GET", "/api/users/*/tokens", Role::kAdmin},
    {"POST", "/api/users/*/tokens", Role::kAdmin},
    {"POST", "/api/users/*/tokens/*/revoke", Role::kAdmin},
    {"GET", "/api/audit", Role::kAdmin},
};

// Skips the first character unread, taking it for the slash. An ending slash gives a last empty
// segment: "/api/issues/" becomes "api", "issues" and "".
std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> segments;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        segments.push_back(path.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return segments;
}

bool Matches(const std::string& pattern, const std::string& path)
{
    const std::vector<std::string> want = Segments(pattern);
    const std::vector<std::string> have = Segments(path);
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "**") {
            return i < have.size() && !have[i].empty();
        }
        // An empty segment fits nothing, not even '*', so "/api/issues//events" is not taken for
        // an issue's events.
        if (i >= have.size() || have[i].empty() || (want[i] != "*" && want[i] != have[i])) {
            return false;
        }
    }
    // The loop has only shown that the path is long enough; a longer one, such as "/api/me/x" for
    // "/api/me", is turned down here.
    return want.size() == have.size();
}

}  // namespace

accounts::Role LeastRole(const std::string& method, const std::string& path)
{
    const std::string verb = method == "HEAD" ? "GET" : method;
    // Without this check "xapi/me" would read as "/api/me", since Segments ignores the first
    // character.
    if (path.empty() || path.front() != '/') {
        return Role::kAdmin;
    }
    for (const RouteRole& route : kRoutes) {
        if (verb == route.method && Matches(route.pattern, path)) {
            return route.least;
        }
    }
    return Role::kAdmin;
}

}  // namespace console
