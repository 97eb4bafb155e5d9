#pragma once

// The whole console as one function of a request: pages, login, API and headers.

#include <cstdint>
#include <string>

#include "ConsoleApi.h"
#include "ConsoleAuth.h"
#include "ConsoleHttp.h"
#include "DownloadTickets.h"
#include "LoginThrottle.h"

namespace console {

struct ConsoleOptions {
    std::string token;  // console_token; empty: no authentication (loopback only)
    // The browser speaks HTTPS (TLS of the console's own or a proxy's): a
    // change needs an https Origin.
    bool secure = false;
    ConsoleApiOptions api;
};

// The whole console as one function of a request: the pages, the login,
// the API, and the headers every answer carries. Safe from several threads.
//
// Without a token it answers only requests whose Host is a loopback name,
// so that a web page elsewhere cannot reach it by pointing its own name at
// 127.0.0.1. Requests that change something (resolve, reopen, login,
// logout) are POSTs; one that carries an Origin, or is sent without a token
// configured, needs an Origin of this very host. The pages are served to
// anyone (they hold no data); the API wants the bearer token, the session
// header or a download's ticket. Wrong
// tokens, by bearer or by the login form, slow and then lock out their
// address (LoginThrottle): 429 with Retry-After.
class ConsoleHandler {
public:
    ConsoleHandler(store::Store& store, ConsoleOptions options);

    http::HttpResponse Handle(const http::HttpRequest& request, int64_t nowMs);

private:
    http::HttpResponse Route(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Login(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Logout(const http::HttpRequest& request);
    http::HttpResponse PageFile(const http::HttpRequest& request);
    // With a token: by the bearer token, the session header or a download's
    // ticket; otherwise refusal says why not.
    bool Admitted(const http::HttpRequest& request, int64_t nowMs, http::HttpResponse& refusal);
    http::HttpResponse Ticket(const std::string& downloadPath, int64_t nowMs);

    const bool m_secure;
    ConsoleAuth m_auth;
    LoginThrottle m_throttle;
    DownloadTickets m_tickets;
    ConsoleApi m_api;
};

// The Content-Security-Policy of every answer: scripts, styles and
// requests to this origin only, no inline script or style, no frames.
extern const char* const kConsoleContentSecurityPolicy;

}  // namespace console
