#pragma once

// Who may use the console: its token and the session cookie of a login.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace console {

// Who may use the console. Without a token (only allowed on a loopback
// address) everyone who reaches the port may; with one, a request carries
// it as "Authorization: Bearer <token>" or carries, in kSessionHeader, the
// session that a login with the token started. The session is no cookie:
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

    // An empty token: no authentication.
    explicit ConsoleAuth(std::string token);

    bool Required() const { return !m_tokenDigest.empty(); }

    // In time independent of where the texts differ and of their lengths.
    bool CheckToken(std::string_view candidate) const;
    bool CheckBearer(std::string_view authorizationHeader) const;

    // A new session's value; the oldest session goes when there are
    // kMaxSessions already. Empty when the random source fails.
    std::string StartSession(int64_t nowMs);
    bool CheckSession(std::string_view value, int64_t nowMs);
    void EndSession(std::string_view value);

private:
    static std::string Digest(std::string_view text);
    std::string m_tokenDigest;
    std::mutex m_mutex;
    std::map<std::string, int64_t> m_sessions;  // digest of the session -> expiry
};

// A usable console_token: kMinTokenLength..kMaxTokenLength printable ASCII
// characters, no blanks. why tells what is wrong, never the token.
bool IsUsableConsoleToken(std::string_view token, std::string& why);

// 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace console
