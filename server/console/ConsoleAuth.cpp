/*
 * Checks the two credentials the console keeps itself: one configured token and the sessions that
 * logins start. Both are held as SHA-256 digests, so the plain values are not kept here.
 * StartSession hands out a random value once, CheckSession later turns it back into the identity
 * stored with it, and EndSession forgets it. The session map is shared between requests and is
 * touched only under m_mutex. The free functions at the end judge a configured token and a host
 * name.
 */
#include "ConsoleAuth.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "HexText.h"
#include "HttpMessage.h"

namespace console {

const char* const kConsoleTokenDeprecated =
    "console_token is deprecated: it acts as an admin that the audit log cannot name; add "
    "users (vexil-report user add NAME --role admin) and remove it from the settings file";

ConsoleAuth::ConsoleAuth(std::string token)
{
    // The digest of an empty text is 32 bytes long, not empty, so hashing here regardless would
    // make HasToken report a token.
    if (!token.empty()) {
        m_tokenDigest = Digest(token);
    }
}

std::string ConsoleAuth::Digest(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool ConsoleAuth::CheckToken(std::string_view candidate) const
{
    // The length limit comes before the hash, so an oversized candidate costs no hashing.
    if (m_tokenDigest.empty() || candidate.size() > kMaxTokenLength) {
        return false;
    }
    // Digests of equal length whatever was sent: the comparison's time says
    // nothing about the token's length or its first differing character.
    const std::string digest = Digest(candidate);
    return CRYPTO_memcmp(digest.data(), m_tokenDigest.data(), digest.size()) == 0;
}

bool ConsoleAuth::CheckBearer(std::string_view header) const
{
    header = http::TrimBlanks(header);
    constexpr std::string_view kScheme = "Bearer ";
    // Anything no longer than the scheme holds no token. The size check also keeps strncasecmp
    // inside the view, which need not end in a null.
    if (header.size() <= kScheme.size() ||
        ::strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0) {
        return false;
    }
    return CheckToken(http::TrimBlanks(header.substr(kScheme.size())));
}

std::string ConsoleAuth::StartSession(int64_t nowMs, const accounts::Identity& identity)
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    // 32 random bytes become 64 hex characters, within the 128 that CheckSession accepts.
    const std::string value =
        text::LowerHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired sessions go first, so that they do not cost a live one its place below.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        it = it->second.expiryMs <= nowMs ? m_sessions.erase(it) : std::next(it);
    }
    if (m_sessions.size() >= kMaxSessions) {
        // Sessions share one lifetime and are not extended, so the earliest expiry marks the
        // oldest login.
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->second.expiryMs < oldest->second.expiryMs) {
                oldest = it;
            }
        }
        m_sessions.erase(oldest);
    }
    m_sessions[Digest(value)] = Session{nowMs + kSessionLifetimeMs, identity};
    return value;
}

bool ConsoleAuth::CheckSession(std::string_view header, int64_t nowMs, accounts::Identity& identity)
{
    const std::string_view value = http::TrimBlanks(header);
    if (value.empty() || value.size() > 128) {
        return false;
    }
    // Kept by digest: a lookup's timing tells nothing of a live session.
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sessions.find(Digest(value));
    if (it == m_sessions.end()) {
        return false;
    }
    // The expiry moment itself counts as expired, as in StartSession's sweep.
    if (it->second.expiryMs <= nowMs) {
        m_sessions.erase(it);
        return false;
    }
    identity = it->second.identity;
    return true;
}

void ConsoleAuth::EndSession(std::string_view header)
{
    const std::string_view value = http::TrimBlanks(header);
    if (value.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(Digest(value));
}

bool IsUsableConsoleToken(std::string_view token, std::string& why)
{
    if (token.size() < ConsoleAuth::kMinTokenLength) {
        why = "console_token is shorter than " + std::to_string(ConsoleAuth::kMinTokenLength) +
              " characters";
        return false;
    }
    if (token.size() > ConsoleAuth::kMaxTokenLength) {
        why = "console_token is longer than " + std::to_string(ConsoleAuth::kMaxTokenLength) +
              " characters";
        return false;
    }
    for (const char c : token) {
        // Where char is signed, bytes from 0x80 up are negative and the first test catches them;
        // where it is unsigned, the second does.
        if (c <= 0x20 || c >= 0x7F) {
            why = "console_token holds a character outside printable ASCII, or a blank";
            return false;
        }
    }
    return true;
}

bool IsLoopbackHost(std::string_view host)
{
    if (host == "localhost") {
        return true;
    }
    // inet_pton needs a null-terminated string, which a view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

}  // namespace console
