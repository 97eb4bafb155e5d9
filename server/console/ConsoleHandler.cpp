#include "ConsoleHandler.h"

#include "ConsoleAssets.h"

const char* const kConsoleContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

namespace {

struct Page {
    const char* path;
    const char* file;
};

constexpr Page kPages[] = {
    {"/", "index.html"},        {"/issue", "issue.html"}, {"/event", "event.html"},
    {"/hosts", "hosts.html"},   {"/host", "host.html"},   {"/server", "server.html"},
    {"/alerts", "alerts.html"},
};

HttpResponse Asset(const ConsoleAsset& asset)
{
    HttpResponse response;
    SetHeader(response, "Content-Type", std::string(ConsoleAssetType(asset.name)));
    response.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
    return response;
}

HttpResponse Redirect(const std::string& location)
{
    HttpResponse response;
    response.status = 303;
    SetHeader(response, "Location", location);
    SetHeader(response, "Content-Type", "text/plain; charset=utf-8");
    response.body = "see " + location + "\n";
    return response;
}

HttpResponse PlainText(int status, const std::string& text)
{
    HttpResponse response;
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
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

bool SameOrigin(const HttpRequest& request)
{
    const std::string origin = request.Header("Origin");
    const std::string host = request.Header("Host");
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

bool IsPost(const HttpRequest& request)
{
    return request.method == "POST";
}

}  // namespace

ConsoleHandler::ConsoleHandler(Store& store, ConsoleOptions options)
    : m_auth(std::move(options.token)), m_api(store, std::move(options.api))
{
}

HttpResponse ConsoleHandler::Handle(const HttpRequest& request, int64_t nowMs)
{
    HttpResponse response = Route(request, nowMs);
    SetHeader(response, "Content-Security-Policy", kConsoleContentSecurityPolicy);
    SetHeader(response, "X-Content-Type-Options", "nosniff");
    SetHeader(response, "X-Frame-Options", "DENY");
    // Not no-referrer: with it a browser sends "Origin: null" on form posts.
    SetHeader(response, "Referrer-Policy", "same-origin");
    SetHeader(response, "Cross-Origin-Opener-Policy", "same-origin");
    SetHeader(response, "Cross-Origin-Resource-Policy", "same-origin");
    SetHeader(response, "Cache-Control", "no-store");
    // Tells the pages whether there is a login to end.
    SetHeader(response, "X-Console-Auth", m_auth.Required() ? "token" : "none");
    if (request.method == "HEAD") {
        response.body.clear();
    }
    return response;
}

HttpResponse ConsoleHandler::Route(const HttpRequest& request, int64_t nowMs)
{
    if (request.method != "GET" && request.method != "HEAD" && !IsPost(request)) {
        HttpResponse response = PlainText(405, "GET, HEAD or POST");
        SetHeader(response, "Allow", "GET, HEAD, POST");
        return response;
    }
    if (!m_auth.Required() && !IsLoopbackHost(HostName(request.Header("Host")))) {
        return PlainText(403, "without a console_token the console answers loopback names only");
    }
    const std::string& path = request.path;

    const std::string staticPrefix = "/static/";
    if (path.compare(0, staticPrefix.size(), staticPrefix) == 0) {
        const ConsoleAsset* asset = FindConsoleAsset(path.substr(staticPrefix.size()));
        if (asset == nullptr || path.find(".html") != std::string::npos) {
            return PlainText(404, "not found");
        }
        return Asset(*asset);
    }
    if (path == "/login") {
        if (IsPost(request)) {
            return Login(request, nowMs);
        }
        if (!m_auth.Required()) {
            return Redirect("/");
        }
        return Asset(*FindConsoleAsset("login.html"));
    }
    if (path == "/logout") {
        return IsPost(request) ? Logout(request) : PlainText(405, "POST only");
    }

    const bool api = path.compare(0, 5, "/api/") == 0;
    bool byBearer = false;
    if (m_auth.Required()) {
        byBearer = m_auth.CheckBearer(request.Header("Authorization"));
        if (!byBearer && !m_auth.CheckSession(request.Header("Cookie"), nowMs)) {
            if (!api) {
                return Redirect("/login");
            }
            HttpResponse response = JsonError(401, "a console token is needed");
            SetHeader(response, "WWW-Authenticate", "Bearer realm=\"vexil-report console\"");
            return response;
        }
    }
    // A browser adds cookies to requests from other sites, but never a
    // bearer header: only the former need to prove where they came from.
    if (IsPost(request) && !(byBearer && request.Header("Origin").empty()) &&
        !SameOrigin(request)) {
        return JsonError(403, "a change needs a request from the console's own pages");
    }
    if (api) {
        return m_api.Handle(request, nowMs);
    }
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

HttpResponse ConsoleHandler::Login(const HttpRequest& request, int64_t nowMs)
{
    if (!SameOrigin(request)) {
        return PlainText(403, "a login needs a request from the console's own login page");
    }
    if (!m_auth.Required()) {
        return Redirect("/");
    }
    std::string token;
    for (const auto& field : ParseFormText(request.body)) {
        if (field.first == "token") {
            token = field.second;
        }
    }
    if (!m_auth.CheckToken(token)) {
        return Redirect("/login?failed=1");
    }
    const std::string session = m_auth.StartSession(nowMs);
    if (session.empty()) {
        return PlainText(500, "no session could be made");
    }
    HttpResponse response = Redirect("/");
    SetHeader(response, "Set-Cookie",
              std::string(ConsoleAuth::kCookieName) + "=" + session +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                  std::to_string(ConsoleAuth::kSessionLifetimeMs / 1000));
    return response;
}

HttpResponse ConsoleHandler::Logout(const HttpRequest& request)
{
    if (!SameOrigin(request)) {
        return PlainText(403, "a logout needs a request from the console's own pages");
    }
    m_auth.EndSession(request.Header("Cookie"));
    HttpResponse response = Redirect(m_auth.Required() ? "/login" : "/");
    SetHeader(
        response, "Set-Cookie",
        std::string(ConsoleAuth::kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return response;
}
