/*
 * Turns failed logins into a waiting time per address. A caller asks WaitMs before it checks a
 * token and then reports the outcome through Failed, which sets the next allowed time, or
 * Succeeded, which drops the record. All of them look up m_records by KeyOf under m_mutex, and
 * must be given times of one clock.
 */
#include "LoginThrottle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace console {

std::string LoginThrottle::KeyOf(const std::string& address)
{
    // Clearing the last 8 of 16 bytes leaves the /64, and printing the parsed bytes gives
    // different spellings of one network the same key.
    unsigned char bytes[16];
    if (address.find(':') == std::string::npos ||
        ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return address;
    }
    std::memset(bytes + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) {
        return address;
    }
    return std::string(text) + "/64";
}

int64_t LoginThrottle::WaitMs(const std::string& address, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_records.find(KeyOf(address));
    if (found == m_records.end()) {
        return 0;
    }
    return std::max<int64_t>(0, found->second.allowedMs - nowMs);
}

void LoginThrottle::Failed(const std::string& address, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = KeyOf(address);
    // Only a new key makes the map grow. Room is made before the insertion, so the new record
    // cannot be the one dropped.
    if (m_records.find(key) == m_records.end()) {
        MakeRoom(nowMs);
    }
    Record& record = m_records[key];
    if (record.failures > 0 && nowMs - record.lastFailureMs >= kForgetMs) {
        record = Record();
    }
    record.failures += 1;
    record.lastFailureMs = nowMs;
    // The count stays after a lockout, so the next failure within kForgetMs locks again at once.
    if (record.failures >= kLockoutFailures) {
        record.allowedMs = nowMs + kLockoutMs;
        std::fprintf(stderr,
                     "vexil-report console: logins from %s locked out for %lld minutes after %d "
                     "wrong tokens\n",
                     key.c_str(), static_cast<long long>(kLockoutMs / 60000), record.failures);
        return;
    }
    if (record.failures <= kFreeFailures) {
        return;
    }
    // The 6th failure gives 0 doublings and 1000 ms, the 11th gives 5 and 32000 ms; the 12th would
    // give 64000 ms and is cut to 60000.
    const int doublings = std::min(record.failures - kFreeFailures - 1, 30);
    record.allowedMs = nowMs + std::min(kMaxDelayMs, kFirstDelayMs << doublings);
}

void LoginThrottle::Succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.erase(KeyOf(address));
}

// Needs m_mutex held by the caller.
void LoginThrottle::MakeRoom(int64_t nowMs)
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        const bool forgotten = nowMs - it->second.lastFailureMs >= kForgetMs;
        it = forgotten ? m_records.erase(it) : std::next(it);
    }
    if (m_records.size() < kMaxAddresses) {
        return;
    }
    const auto quietest =
        std::min_element(m_records.begin(), m_records.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailureMs < b.second.lastFailureMs;
        });
    m_records.erase(quietest);
}

}  // namespace console
