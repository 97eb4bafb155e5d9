#pragma once

// The whole console as one function of a request: pages, login, API and headers.

#include <cstdint>
#include <string>

#include "ConsoleApi.h"
#include "ConsoleAuth.h"
#include "ConsoleHttp.h"

namespace console {

struct ConsoleOptions {
    std::string token;  // console_token; empty: no authentication (loopback only)
    ConsoleApiOptions api;
};

// The whole console as one function of a request: the pages, the login,
// the API, and the headers every answer carries. Safe from several threads.
//
// Without a token it answers only requests whose Host is a loopback name,
// so that a web page elsewhere cannot reach it by pointing its own name at
// 127.0.0.1. Requests that change something (resolve, reopen, login,
// logout) are POSTs; one authenticated by the session cookie, or sent
// without a token configured, needs an Origin of this very host.
class ConsoleHandler {
public:
    ConsoleHandler(store::Store& store, ConsoleOptions options);

    http::HttpResponse Handle(const http::HttpRequest& request, int64_t nowMs);

private:
    http::HttpResponse Route(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Login(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Logout(const http::HttpRequest& request);

    ConsoleAuth m_auth;
    ConsoleApi m_api;
};

// The Content-Security-Policy of every answer: scripts, styles and
// requests to this origin only, no inline script or style, no frames.
extern const char* const kConsoleContentSecurityPolicy;

}  // namespace console
