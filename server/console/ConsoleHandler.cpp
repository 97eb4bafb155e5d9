/*
 * Answers the console's HTTP requests: it serves the embedded pages and assets, runs login and
 * logout, and guards the JSON API. Handle wraps Route, which picks the branch by path; only API
 * paths go through Admitted, then a role check, then an origin check for POSTs, before a ticket is
 * issued or one of the two API objects takes over. Admitted accepts a download ticket, a bearer
 * token or a session, and fills in the identity that the later steps rely on. Bearer and Login
 * share one throttle keyed by peer address, so wrong guesses through either count together.
 */
#include "ConsoleHandler.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "ConsoleAssets.h"
#include "RouteRoles.h"
#include "SessionJson.h"

namespace console {

// Whatever is not listed falls back to 'none'. Inline scripts and styles are blocked too, so the
// pages must load theirs from /static/.
const char* const kConsoleContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

namespace {

struct Page {
    const char* path;
    const char* file;
};

// Paths are matched exactly. Each file named here must be among the embedded assets, because
// PageFile dereferences the lookup's result directly.
constexpr Page kPages[] = {
    {"/", "index.html"},        {"/issue", "issue.html"},
    {"/event", "event.html"},   {"/hosts", "hosts.html"},
    {"/host", "host.html"},     {"/server", "server.html"},
    {"/alerts", "alerts.html"}, {"/audit", "audit.html"},
    {"/users", "users.html"},   {"/versions", "versions.html"},
};

http::HttpResponse Asset(const ConsoleAsset& asset)
{
    http::HttpResponse response;
    SetHeader(response, "Content-Type", std::string(ConsoleAssetType(asset.name)));
    response.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
    return response;
}

http::HttpResponse Redirect(const std::string& location)
{
    http::HttpResponse response;
    // 303 makes the browser fetch the location with GET even when the request was a POST, as a
    // logout is.
    response.status = 303;
    SetHeader(response, "Location", location);
    SetHeader(response, "Content-Type", "text/plain; charset=utf-8");
    response.body = "see " + location + "\n";
    return response;
}

http::HttpResponse PlainText(int status, const std::string& text)
{
    http::HttpResponse response;
    response.status = status;
    SetHeader(response, "Content-Type", "text/plain; charset=utf-8");
    response.body = text + "\n";
    return response;
}

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "::1".
std::string HostName(const std::string& header)
{
    if (!header.empty() && header.front() == '[') {
        const size_t close = header.find(']');
        // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give
        // "::1". An unclosed bracket gives an empty name, which IsLoopbackHost refuses.
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

// secure: the browser speaks HTTPS, so only an https Origin is this one.
bool SameOrigin(const http::HttpRequest& request, bool secure)
{
    // Host carries the port when it is not the default one, so another port on the same machine is
    // another origin. A missing Origin matches nothing and is refused.
    const std::string origin = request.Header("Origin");
    const std::string host = request.Header("Host");
    return !host.empty() &&
           (origin == "https://" + host || (!secure && origin == "http://" + host));
}

bool IsPost(const http::HttpRequest& request)
{
    return request.method == "POST";
}

// Refused before the token is looked at; the client may try again after.
http::HttpResponse TooManyGuesses(int64_t waitMs)
{
    http::HttpResponse response =
        PlainText(429, "too many wrong logins from this address; try again later");
    // Rounded up to whole seconds so that the client does not return too early: 1500 ms gives 2,
    // and 1 ms gives 1 rather than 0.
    SetHeader(response, "Retry-After", std::to_string((waitMs + 999) / 1000));
    return response;
}

// POST /api/events/N/download-ticket: a ticket for /api/events/N/download.
constexpr const char* kTicketSuffix = "-ticket";

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool IsDownload(const http::HttpRequest& request)
{
    return (request.method == "GET" || request.method == "HEAD") &&
           EndsWith(request.path, "/download");
}

}  // namespace

ConsoleHandler::ConsoleHandler(store::Store& store, ConsoleOptions options)
    : m_secure(options.secure),
      m_store(store),
      m_auth(std::move(options.token)),
      m_accounts(store),
      m_accountApi(store),
      m_api(store, std::move(options.api))
{
}

// Once a user has been seen the flag stays set: later calls skip the store, and removing the last
// user does not open the console to everyone while the process runs.
bool ConsoleHandler::AuthRequired()
{
    if (m_auth.HasToken() || m_usersSeen.load()) {
        return true;
    }
    // A store that keeps no users answers false: the token alone decides.
    if (accounts::StoreHasUsers(m_store)) {
        m_usersSeen.store(true);
    }
    return m_usersSeen.load();
}

// The name written to the audit log. An identity without a user name comes from something other
// than a user's login or token.
std::string ConsoleHandler::Actor(const accounts::Identity& who) const
{
    if (!who.user.empty()) {
        return who.user;
    }
    return m_auth.HasToken() ? "console_token" : "no login";
}

http::HttpResponse ConsoleHandler::Handle(const http::HttpRequest& request, int64_t nowMs)
{
    // The headers are added after routing, so refusals and redirects carry them as well as pages
    // and API answers.
    http::HttpResponse response = Route(request, nowMs);
    SetHeader(response, "Content-Security-Policy", kConsoleContentSecurityPolicy);
    SetHeader(response, "X-Content-Type-Options", "nosniff");
    SetHeader(response, "X-Frame-Options", "DENY");
    // Not no-referrer: with it a browser sends "Origin: null" on form posts.
    SetHeader(response, "Referrer-Policy", "same-origin");
    SetHeader(response, "Cross-Origin-Opener-Policy", "same-origin");
    SetHeader(response, "Cross-Origin-Resource-Policy", "same-origin");
    SetHeader(response, "Cache-Control", "no-store");
    // Tells the pages whether there is a login to end.
    SetHeader(response, "X-Console-Auth", AuthRequired() ? "token" : "none");
    // HEAD is routed like GET and loses its content only here, so its status and headers come from
    // the same code.
    if (request.method == "HEAD") {
        response.body.clear();
        response.file.reset();
    }
    return response;
}

http::HttpResponse ConsoleHandler::Route(const http::HttpRequest& request, int64_t nowMs)
{
    if (request.method != "GET" && request.method != "HEAD" && !IsPost(request)) {
        http::HttpResponse response = PlainText(405, "GET, HEAD or POST");
        SetHeader(response, "Allow", "GET, HEAD, POST");
        return response;
    }
    const bool required = AuthRequired();
    // With no login to ask for, the Host name is the guard: a page whose own domain resolves to a
    // loopback address still sends that domain in Host, and is refused.
    if (!required && !IsLoopbackHost(HostName(request.Header("Host")))) {
        return PlainText(
            403, "without users or a console_token the console answers loopback names only");
    }
    const std::string& path = request.path;

    const std::string staticPrefix = "/static/";
    if (path.compare(0, staticPrefix.size(), staticPrefix) == 0) {
        const ConsoleAsset* asset = FindConsoleAsset(path.substr(staticPrefix.size()));
        // HTML files are reached through their page paths or /login, not under /static/.
        if (asset == nullptr || path.find(".html") != std::string::npos) {
            return PlainText(404, "not found");
        }
        return Asset(*asset);
    }
    if (path == "/login") {
        if (IsPost(request)) {
            return Login(request, nowMs);
        }
        if (!required) {
            return Redirect("/");
        }
        return Asset(*FindConsoleAsset("login.html"));
    }
    if (path == "/logout") {
        return IsPost(request) ? Logout(request) : PlainText(405, "POST only");
    }

    const bool api = path.compare(0, 5, "/api/") == 0;
    if (!api) {
        // The pages hold no data: their scripts ask the API, which asks for
        // a login, and send to the login page when it is missing.
        return PageFile(request);
    }
    accounts::Identity who;
    http::HttpResponse refusal;
    if (!Admitted(request, nowMs, who, refusal)) {
        return refusal;
    }
    // The comparison relies on the values of Role rising with what a role may do. It has to follow
    // Admitted, which sets the role.
    if (who.role < LeastRole(request.method, path)) {
        return JsonError(403,
                         std::string("a ") + accounts::RoleName(who.role) + " may not do that");
    }
    // Another site's page cannot add the token's or the session's header;
    // without authentication, or with an Origin at all, a change proves it
    // comes from the console's own pages.
    if (IsPost(request) && !(required && request.Header("Origin").empty()) &&
        !SameOrigin(request, m_secure)) {
        return JsonError(403, "a change needs a request from the console's own pages");
    }
    // This runs after the role and origin checks, so a ticket is issued only to someone already
    // admitted.
    if (IsPost(request) && EndsWith(path, "/download-ticket")) {
        // Only "-ticket" is cut off: "/api/events/7/download-ticket" becomes
        // "/api/events/7/download", the path the ticket is then tied to.
        return Ticket(path.substr(0, path.size() - std::strlen(kTicketSuffix)), nowMs);
    }
    // The account API is asked first and takes the paths it claims; the rest go to the general
    // API. It also receives the identity itself, not just the actor's name.
    if (m_accountApi.Handles(path)) {
        return m_accountApi.Handle(request, who, Actor(who), nowMs);
    }
    return m_api.Handle(request, nowMs, Actor(who));
}

// Tries the ways in from the most specific to the most general. On true, who holds the identity to
// act under; on false, refusal holds the answer to send.
bool ConsoleHandler::Admitted(const http::HttpRequest& request, int64_t nowMs,
                              accounts::Identity& who, http::HttpResponse& refusal)
{
    if (!AuthRequired()) {
        who.role = accounts::Role::kAdmin;
        return true;
    }
    // A plain browser download cannot add the session header, so the ticket travels in the URL.
    // The request's path is passed along, so a ticket for one event is not presented as one for
    // another.
    if (IsDownload(request) && m_tickets.Take(request.Arg("ticket"), request.path, nowMs)) {
        // Tickets are issued to viewers and above only.
        who.role = accounts::Role::kViewer;
        return true;
    }
    if (!request.Header("Authorization").empty()) {
        if (Bearer(request, nowMs, who, refusal)) {
            return true;
        }
        // Bearer fills in refusal only when the address is throttled. After a merely wrong token
        // the session header still gets its chance below.
        if (refusal.status == 429) {
            return false;
        }
    }
    std::string error;
    if (m_auth.CheckSession(request.Header(ConsoleAuth::kSessionHeader), nowMs, who)) {
        // A user's session holds while the user is there with the same
        // password; the role is the one they have now.
        if (who.user.empty() || m_accounts.Refresh(who, error)) {
            return true;
        }
        m_auth.EndSession(request.Header(ConsoleAuth::kSessionHeader));
    }
    refusal = JsonError(401, "a login or an API token is needed");
    SetHeader(refusal, "WWW-Authenticate", "Bearer realm=\"vexil-report console\"");
    return false;
}

// Checks the throttle before any credential, then tries the console's own token, then the users'
// API tokens. A false return has either set refusal to 429 or counted a failure against the
// address.
bool ConsoleHandler::Bearer(const http::HttpRequest& request, int64_t nowMs,
                            accounts::Identity& who, http::HttpResponse& refusal)
{
    const int64_t waitMs = m_throttle.WaitMs(request.peerAddress, nowMs);
    if (waitMs > 0) {
        refusal = TooManyGuesses(waitMs);
        return false;
    }
    const std::string authorization = request.Header("Authorization");
    if (m_auth.CheckBearer(authorization)) {
        m_throttle.Succeeded(request.peerAddress);
        // An empty user name is how the console token's identity is told apart, in Actor and in
        // Admitted's session check.
        who.user.clear();
        who.role = accounts::Role::kAdmin;
        return true;
    }
    std::string value(http::TrimBlanks(authorization));
    constexpr size_t kScheme = 7;  // "Bearer "
    // "Bearer abc" leaves "abc", and a header of seven characters or fewer leaves an empty value.
    // The result is copied into a string within this expression because the trimmed view points
    // into a temporary.
    value = value.size() > kScheme ? std::string(http::TrimBlanks(value.substr(kScheme))) : "";
    std::string error;
    if (::strncasecmp(authorization.c_str(), "Bearer ", kScheme) == 0 &&
        m_accounts.IdentifyToken(value, who, error)) {
        m_throttle.Succeeded(request.peerAddress);
        return true;
    }
    // A filled error means the store had trouble, as opposed to a token that is simply unknown. It
    // goes to stderr and is not shown to the client.
    if (!error.empty()) {
        std::fprintf(stderr, "vexil-report console: store: %s\n", error.c_str());
    }
    m_throttle.Failed(request.peerAddress, nowMs);
    return false;
}

http::HttpResponse ConsoleHandler::Ticket(const std::string& downloadPath, int64_t nowMs)
{
    const std::string ticket = m_tickets.Issue(downloadPath, nowMs);
    if (ticket.empty()) {
        return JsonError(500, "no ticket could be made");
    }
    // The client gets a ready path such as "/api/events/7/download?ticket=...", whose argument
    // Admitted reads back as "ticket".
    return JsonAnswer(200, query::TicketJson(downloadPath + "?ticket=" + ticket));
}

http::HttpResponse ConsoleHandler::PageFile(const http::HttpRequest& request)
{
    const std::string& path = request.path;
    // The method is checked before the path, so a POST to an unknown page gets 405 rather than
    // 404.
    if (IsPost(request)) {
        return PlainText(405, "GET only");
    }
    for (const Page& page : kPages) {
        if (path == page.path) {
            return Asset(*FindConsoleAsset(page.file));
        }
    }
    return PlainText(404, "not found");
}

// Handles both kinds of login from one form: a user's name and password, or the console token. The
// origin and the throttle are checked before the body is parsed, so a refused request costs no
// password check.
http::HttpResponse ConsoleHandler::Login(const http::HttpRequest& request, int64_t nowMs)
{
    if (!SameOrigin(request, m_secure)) {
        return PlainText(403, "a login needs a request from the console's own login page");
    }
    if (!AuthRequired()) {
        return Redirect("/");
    }
    const int64_t waitMs = m_throttle.WaitMs(request.peerAddress, nowMs);
    if (waitMs > 0) {
        return TooManyGuesses(waitMs);
    }
    std::string token;
    std::string name;
    std::string password;
    bool named = false;
    for (const auto& field : ParseFormText(request.body)) {
        if (field.first == "token") {
            token = field.second;
        } else if (field.first == "name") {
            name = field.second;
            // The field's presence decides, not its content: a form with an empty name is still a
            // user login and does not fall through to the token check.
            named = true;
        } else if (field.first == "password") {
            password = field.second;
        }
    }
    accounts::Identity who;
    std::string error;
    if (named) {
        if (!m_accounts.Login(name, password, request.peerAddress, nowMs, who, error)) {
            if (!error.empty()) {
                std::fprintf(stderr, "vexil-report console: store: %s\n", error.c_str());
            }
            m_throttle.Failed(request.peerAddress, nowMs);
            // The answer is the same whether the name or the password was wrong, so it does not
            // reveal which users exist.
            return JsonError(401, "that name and password are not a user's");
        }
    } else if (m_auth.CheckToken(token)) {
        // The user name stays empty, which marks the session as the console token's.
        who.role = accounts::Role::kAdmin;
    } else {
        m_throttle.Failed(request.peerAddress, nowMs);
        return JsonError(401, "that token is not the console's token");
    }
    m_throttle.Succeeded(request.peerAddress);
    const std::string session = m_auth.StartSession(nowMs, who);
    if (session.empty()) {
        return JsonError(500, "no session could be made");
    }
    // The session value goes back in the body, not in a cookie, and the pages must send it in
    // kSessionHeader with later requests.
    return JsonAnswer(200, query::SessionJson(session, ConsoleAuth::kSessionLifetimeMs));
}

http::HttpResponse ConsoleHandler::Logout(const http::HttpRequest& request)
{
    if (!SameOrigin(request, m_secure)) {
        return PlainText(403, "a logout needs a request from the console's own pages");
    }
    // Ending an unknown or already expired session does nothing, so a repeated logout gets the
    // same redirect.
    m_auth.EndSession(request.Header(ConsoleAuth::kSessionHeader));
    return Redirect(AuthRequired() ? "/login" : "/");
}

}  // namespace console
