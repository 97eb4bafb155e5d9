/*
 * Answers the console's requests about the caller, the users, their tokens and the audit log.
 * Handle picks the route by path; whatever lies below the users' prefix goes to OneUser, which
 * splits the path into parts and chooses by their number and words. Reads go straight to the
 * store, while changes go through an Accounts object built for the request with the peer's
 * address. A refusal from Accounts is turned into a status by its wording in Refused, and a store
 * error is logged and answered with a general text.
 */
#include "AccountApi.h"

#include <cstdio>

#include "AccountJson.h"
#include "ConsoleApi.h"

namespace console {

namespace {

// The page size when ?limit= is missing or empty, and below it the largest one a caller may ask
// for.
constexpr int kAuditPage = 100;
constexpr int kMaxAuditPage = 1000;
constexpr const char* kUsersPrefix = "/api/users/";

// A bound of ?before= or ?limit=: digits only, or the fallback.
bool ReadCount(const std::string& text, int64_t fallback, int64_t& value)
{
    // An empty text is a missing argument, not an error. When the text is refused, value keeps
    // what it had.
    if (text.empty()) {
        value = fallback;
        return true;
    }
    // Eighteen digits always fit into int64_t, so stoll cannot throw on what passes:
    // "999999999999999999" is read, a nineteenth digit is refused.
    if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

// The store's own error text goes to the log only; the client gets a fixed sentence.
http::HttpResponse StoreFailure(const std::string& error)
{
    std::fprintf(stderr, "vexil-report console: store: %s\n", error.c_str());
    return JsonError(500, "the store did not answer; see the server's log");
}

// An account operation's refusal: its own words (a name taken, no such
// user, a bad name or scope) are the caller's to read and never hold a
// secret; anything else was the store's.
http::HttpResponse Refused(const std::string& error)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    const auto starts = [&error](const char* prefix) { return error.rfind(prefix, 0) == 0; };
    // The status hangs on the exact words Accounts uses. If a message is reworded there and not
    // here, a plain refusal becomes a 500 and its text goes to the log instead of the caller.
    if (starts("there is no user ") || error.find(" has no token") != std::string::npos) {
        return JsonError(404, error);
    }
    if (starts("there is a user ") || starts("a user name ") || starts("a token's scope ") ||
        starts("a role ")) {
        return JsonError(400, error);
    }
    return StoreFailure(error);
}

// A field of a form-encoded body.
std::string Field(const http::HttpRequest& request, const std::string& name)
{
    // The first field of that name counts; a missing one reads as empty, just like one sent empty.
    for (const auto& field : ParseFormText(request.body)) {
        if (field.first == name) {
            return field.second;
        }
    }
    return {};
}

// "/api/users/ann/tokens/3/revoke" -> {"ann", "tokens", "3", "revoke"}.
std::vector<std::string> Parts(const std::string& path)
{
    std::vector<std::string> parts;
    // The path is taken to begin with the prefix, which Handles has tested. "/api/users/" alone
    // gives one empty part, and a trailing slash adds an empty part at the end, so "ann/role/" has
    // three parts and matches no route.
    size_t start = std::char_traits<char>::length(kUsersPrefix);
    // The longest route has four parts, so a path cut off at eight still matches none.
    while (start <= path.size() && parts.size() < 8) {
        const size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool AccountApi::Handles(const std::string& path) const
{
    return path == "/api/me" || path == "/api/users" || path == "/api/audit" ||
           path.rfind(kUsersPrefix, 0) == 0;
}

http::HttpResponse AccountApi::Handle(const http::HttpRequest& request,
                                      const accounts::Identity& who, const std::string& actor,
                                      int64_t nowMs)
{
    // HEAD takes the same way as GET here and in OneUser, so it gets the status and headers a GET
    // would.
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (request.path == "/api/me") {
        return get ? JsonAnswer(200, query::WhoAmIJson(who.user, accounts::RoleName(who.role)))
                   : JsonError(405, "GET only");
    }
    if (request.path == "/api/audit") {
        return get ? Audit(request) : JsonError(405, "GET only");
    }
    if (request.path == "/api/users") {
        return get ? Users() : AddUser(request, actor, nowMs);
    }
    return OneUser(request, who, actor, nowMs);
}

http::HttpResponse AccountApi::Users()
{
    std::vector<store::UserRow> users;
    std::string error;
    if (!m_store.ListUsers(users, error)) {
        return StoreFailure(error);
    }
    return JsonAnswer(200, query::UsersJson(users));
}

http::HttpResponse AccountApi::AddUser(const http::HttpRequest& request, const std::string& actor,
                                       int64_t nowMs)
{
    // Built for each request, as it takes the address the request came from.
    accounts::Accounts accounts(m_store, request.peerAddress);
    const std::string name = Field(request, "name");
    accounts::Role role = accounts::Role::kNone;
    if (!accounts::ParseRole(Field(request, "role"), role)) {
        return JsonError(400, "a role is admin, member or viewer");
    }
    std::string password;
    std::string error;
    if (!accounts.AddUser(name, role, actor, nowMs, password, error)) {
        return Refused(error);
    }
    // This answer is the one place the new password appears. The role is written back from the
    // parsed value, not from the caller's text.
    return JsonAnswer(200, query::NewPasswordJson(name, accounts::RoleName(role), password));
}

http::HttpResponse AccountApi::OneUser(const http::HttpRequest& request,
                                       const accounts::Identity& who, const std::string& actor,
                                       int64_t nowMs)
{
    const std::vector<std::string> parts = Parts(request.path);
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    // Every route below the prefix has a name and a word after it, so "/api/users/ann" is no path
    // of its own.
    if (parts.size() < 2 || parts[0].empty()) {
        return JsonError(404, "no such API path");
    }
    const std::string& name = parts[0];
    const std::string& what = parts[1];
    accounts::Accounts accounts(m_store, request.peerAddress);
    std::string error;
    // Not oneself: an admin who removed or demoted themselves here could
    // leave the store with no admin; another admin or the command line can.
    const bool self = !who.user.empty() && who.user == name;
    if (parts.size() == 2 && what == "role") {
        if (!post) {
            return JsonError(405, "POST only");
        }
        // A caller with no user name never counts as oneself, so this refusal applies to named
        // users only.
        if (self) {
            return JsonError(403, "an admin may not change their own role");
        }
        accounts::Role role = accounts::Role::kNone;
        if (!accounts::ParseRole(Field(request, "role"), role)) {
            return JsonError(400, "a role is admin, member or viewer");
        }
        if (!accounts.SetRole(name, role, actor, nowMs, error)) {
            return Refused(error);
        }
        return JsonAnswer(200, query::UserJson(name, accounts::RoleName(role)));
    }
    // There is no test for oneself here: a new password leaves the role as it was, so the store
    // keeps its admin.
    if (parts.size() == 2 && what == "reset") {
        if (!post) {
            return JsonError(405, "POST only");
        }
        std::string password;
        if (!accounts.ResetPassword(name, actor, nowMs, password, error)) {
            return Refused(error);
        }
        // The answer shows the role beside the password, and the request carries none, so it is
        // read from the store.
        store::UserRow user;
        bool found = false;
        m_store.GetUser(name, user, found, error);
        return JsonAnswer(200, query::NewPasswordJson(name, user.role, password));
    }
    if (parts.size() == 2 && what == "remove") {
        if (!post) {
            return JsonError(405, "POST only");
        }
        if (self) {
            return JsonError(403, "an admin may not remove themselves");
        }
        if (!accounts.RemoveUser(name, actor, nowMs, error)) {
            return Refused(error);
        }
        // The user has no role any more, so the answer gives "none" in its place.
        return JsonAnswer(200, query::UserJson(name, "none"));
    }
    if (parts.size() == 2 && what == "tokens") {
        if (get) {
            std::vector<store::TokenRow> tokens;
            bool found = false;
            store::UserRow user;
            if (!m_store.GetUser(name, user, found, error)) {
                return StoreFailure(error);
            }
            // Checked before the tokens are listed, so that an unknown name is answered with 404
            // and cannot be mistaken for a user without tokens.
            if (!found) {
                return JsonError(404, "there is no user " + name);
            }
            if (!m_store.ListTokens(name, tokens, error)) {
                return StoreFailure(error);
            }
            return JsonAnswer(200, query::TokensJson(tokens));
        }
        const std::string scope = Field(request, "scope");
        std::string secret;
        int64_t id = 0;
        if (!accounts.CreateToken(name, scope, actor, nowMs, secret, id, error)) {
            return Refused(error);
        }
        return JsonAnswer(200, query::NewTokenJson(id, scope, secret));
    }
    int64_t id = 0;
    // ReadCount must come before the test of id, which it fills. Zero is refused because it is the
    // value for "no id given", as in the command line's revoke-token; "tokens/0/revoke" therefore
    // ends in the 404 below.
    if (parts.size() == 4 && what == "tokens" && parts[3] == "revoke" &&
        ReadCount(parts[2], 0, id) && id > 0) {
        if (!post) {
            return JsonError(405, "POST only");
        }
        int64_t revoked = 0;
        if (!accounts.RevokeTokens(name, id, actor, nowMs, revoked, error)) {
            return Refused(error);
        }
        return JsonAnswer(200, query::RevokedJson(revoked));
    }
    return JsonError(404, "no such API path");
}

http::HttpResponse AccountApi::Audit(const http::HttpRequest& request)
{
    int64_t before = 0;
    int64_t limit = 0;
    // A missing before is passed to the store as 0. The limit is checked before it is narrowed to
    // int, so adding one to it gives at most 1001.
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
    // With limit=2, three rows mean that more follow and the third is dropped; two rows or fewer
    // mean that this is the last page.
    const bool more = rows.size() > static_cast<size_t>(limit);
    // The smaller of the two sizes, because resize alone would pad a short page with empty rows.
    rows.resize(std::min(rows.size(), static_cast<size_t>(limit)));
    return JsonAnswer(200, query::AuditJson(rows, more));
}

}  // namespace console
