/*
 * Issues random one-time tickets for download paths and redeems them. The map, guarded by one
 * mutex, is keyed by each ticket's SHA-256 digest, so the ticket itself is held only by whoever
 * received it. Expired entries are cleared when a new ticket is issued, and redeeming checks the
 * expiry again.
 */
#include "DownloadTickets.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "HexText.h"

namespace console {

namespace {

std::string Digest(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

std::string DownloadTickets::Issue(const std::string& path, int64_t nowMs)
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    const std::string ticket =
        text::LowerHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        it = it->second.expiresMs <= nowMs ? m_tickets.erase(it) : std::next(it);
    }
    if (m_tickets.size() >= kMaxTickets) {
        // All tickets live equally long, so the earliest expiry marks the oldest one.
        m_tickets.erase(std::min_element(
            m_tickets.begin(), m_tickets.end(),
            [](const auto& a, const auto& b) { return a.second.expiresMs < b.second.expiresMs; }));
    }
    m_tickets[Digest(ticket)] = Entry{path, nowMs + kLifetimeMs};
    return ticket;
}

bool DownloadTickets::Take(std::string_view ticket, const std::string& path, int64_t nowMs)
{
    // Bounds the hashing work; an issued ticket is 64 hex digits.
    if (ticket.empty() || ticket.size() > 128) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_tickets.find(Digest(ticket));
    if (found == m_tickets.end()) {
        return false;
    }
    const bool good = found->second.path == path && found->second.expiresMs > nowMs;
    // Erased even when the path is wrong or the time is up, so a ticket gets a single attempt.
    m_tickets.erase(found);
    return good;
}

}  // namespace console
