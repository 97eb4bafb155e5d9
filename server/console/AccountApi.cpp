#include "AccountApi.h"

#include <cstdio>

#include "AccountJson.h"
#include "ConsoleApi.h"

namespace console {

namespace {

constexpr int kAuditPage = 100;
constexpr int kMaxAuditPage = 1000;

// A bound of ?before= or ?limit=: digits only, or the fallback.
bool ReadCount(const std::string& text, int64_t fallback, int64_t& value)
{
    if (text.empty()) {
        value = fallback;
        return true;
    }
    if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

http::HttpResponse StoreFailure(const std::string& error)
{
    std::fprintf(stderr, "vexil-report console: store: %s\n", error.c_str());
    return JsonError(500, "the store did not answer; see the server's log");
}

}  // namespace

bool AccountApi::Handles(const std::string& path) const
{
    return path == "/api/me" || path == "/api/users" || path == "/api/audit";
}

http::HttpResponse AccountApi::Handle(const http::HttpRequest& request,
                                      const accounts::Identity& who)
{
    if (request.method != "GET" && request.method != "HEAD") {
        return JsonError(405, "GET only");
    }
    if (request.path == "/api/me") {
        return JsonAnswer(200, query::WhoAmIJson(who.user, accounts::RoleName(who.role)));
    }
    if (request.path == "/api/audit") {
        return Audit(request);
    }
    std::vector<store::UserRow> users;
    std::string error;
    if (!m_store.ListUsers(users, error)) {
        return StoreFailure(error);
    }
    return JsonAnswer(200, query::UsersJson(users));
}

http::HttpResponse AccountApi::Audit(const http::HttpRequest& request)
{
    int64_t before = 0;
    int64_t limit = 0;
    if (!ReadCount(request.Arg("before"), 0, before) ||
        !ReadCount(request.Arg("limit"), kAuditPage, limit) || limit < 1 || limit > kMaxAuditPage) {
        return JsonError(400, "before is an entry's id; limit is 1 to 1000");
    }
    std::vector<store::AuditRow> rows;
    std::string error;
    // One more than asked: whether there is a next page.
    if (!m_store.ListAudit(before, static_cast<int>(limit) + 1, rows, error)) {
        return StoreFailure(error);
    }
    const bool more = rows.size() > static_cast<size_t>(limit);
    rows.resize(std::min(rows.size(), static_cast<size_t>(limit)));
    return JsonAnswer(200, query::AuditJson(rows, more));
}

}  // namespace console
