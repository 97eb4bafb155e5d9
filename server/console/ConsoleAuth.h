#pragma once

// Who may use the console: its token and the sessions of logins.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Accounts.h"

namespace console {

// The console's own token and its sessions. The deprecated console_token
// (when set) comes as "Authorization: Bearer <token>" or as the login's;
// a request carries, in kSessionHeader, the session a login started, with
// the identity of who logged in. The session is no cookie:
// a browser sends cookies to every port of a host, so another local server
// would receive it; a header is set by the console's own scripts alone,
// which keep it in storage that is this origin's (port included).
class ConsoleAuth {
public:
    static constexpr size_t kMinTokenLength = 32;
    static constexpr size_t kMaxTokenLength = 1024;
    static constexpr int64_t kSessionLifetimeMs = 12LL * 3600 * 1000;
    static constexpr size_t kMaxSessions = 1024;
    static constexpr const char* kSessionHeader = "X-Console-Session";

    // An empty token: no console_token.
    explicit ConsoleAuth(std::string token);

    bool HasToken() const { return !m_tokenDigest.empty(); }

    // In time independent of where the texts differ and of their lengths.
    bool CheckToken(std::string_view candidate) const;
    bool CheckBearer(std::string_view authorizationHeader) const;

    // A new session's value; the oldest session goes when there are
    // kMaxSessions already. Empty when the random source fails.
    std::string StartSession(int64_t nowMs, const accounts::Identity& identity);
    // identity: the session's, as its login left it.
    bool CheckSession(std::string_view value, int64_t nowMs, accounts::Identity& identity);
    void EndSession(std::string_view value);

private:
    static std::string Digest(std::string_view text);
    std::string m_tokenDigest;
    std::mutex m_mutex;
    struct Session {
        int64_t expiryMs = 0;
        accounts::Identity identity;
    };
    std::map<std::string, Session> m_sessions;  // by digest of the session
};

// A usable console_token: kMinTokenLength..kMaxTokenLength printable ASCII
// characters, no blanks. why tells what is wrong, never the token.
bool IsUsableConsoleToken(std::string_view token, std::string& why);

// The warning a server with a console_token prints at start: the token
// still works, as an admin, but names nobody in the audit log.
extern const char* const kConsoleTokenDeprecated;

// 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace console
