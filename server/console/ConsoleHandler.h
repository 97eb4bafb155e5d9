#pragma once

// The whole console as one function of a request: pages, login, API and headers.

#include <atomic>
#include <cstdint>
#include <string>

#include "AccountApi.h"
#include "Accounts.h"
#include "ConsoleApi.h"
#include "ConsoleAuth.h"
#include "ConsoleHttp.h"
#include "DownloadTickets.h"
#include "LoginThrottle.h"

namespace console {

struct ConsoleOptions {
    // The deprecated console_token, which acts as an admin. Empty, and no
    // user in the store: no authentication (loopback only).
    std::string token;
    // The browser speaks HTTPS (TLS of the console's own or a proxy's): a
    // change needs an https Origin.
    bool secure = false;
    ConsoleApiOptions api;
};

// The whole console as one function of a request: the pages, the login,
// the API, and the headers every answer carries. Safe from several threads.
//
// Who asks: a user logged in by name and password (the session header),
// a user's API token ("Authorization: Bearer vxt_..."), the deprecated
// console_token (as an admin), or a download's ticket. Each API route
// wants a least role (RouteRoles): below it the answer is 403, without
// any identity 401. Once the store holds a user, or with a console_token,
// authentication is required; without either it answers only requests
// whose Host is a loopback name (everyone there an admin), so that a web
// page elsewhere cannot reach it by pointing its own name at 127.0.0.1.
// Requests that change something (resolve, reopen, login, logout) are
// POSTs; one that carries an Origin, or is sent without authentication,
// needs an Origin of this very host. The pages are served to anyone (they
// hold no data). Wrong tokens and passwords, by bearer or by the login
// form, slow and then lock out their address (LoginThrottle): 429 with
// Retry-After.
class ConsoleHandler {
public:
    ConsoleHandler(store::Store& store, ConsoleOptions options);

    http::HttpResponse Handle(const http::HttpRequest& request, int64_t nowMs);

private:
    http::HttpResponse Route(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Login(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Logout(const http::HttpRequest& request);
    http::HttpResponse PageFile(const http::HttpRequest& request);
    // Who asks, by the bearer token, the session header or a download's
    // ticket; otherwise refusal says why not.
    bool Admitted(const http::HttpRequest& request, int64_t nowMs, accounts::Identity& who,
                  http::HttpResponse& refusal);
    bool Bearer(const http::HttpRequest& request, int64_t nowMs, accounts::Identity& who,
                http::HttpResponse& refusal);
    http::HttpResponse Ticket(const std::string& downloadPath, int64_t nowMs);
    // A console_token or a user in the store; once a user is seen it stays so.
    bool AuthRequired();
    // Who the audit log names for who.
    std::string Actor(const accounts::Identity& who) const;

    const bool m_secure;
    store::Store& m_store;
    ConsoleAuth m_auth;
    accounts::Accounts m_accounts;
    std::atomic<bool> m_usersSeen{false};
    AccountApi m_accountApi;
    LoginThrottle m_throttle;
    DownloadTickets m_tickets;
    ConsoleApi m_api;
};

// The Content-Security-Policy of every answer: scripts, styles and
// requests to this origin only, no inline script or style, no frames.
extern const char* const kConsoleContentSecurityPolicy;

}  // namespace console
