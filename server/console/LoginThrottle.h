#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace console {

// Guesses at the console token, counted per address (an IPv6 address by its
// /64, which one machine usually holds whole): a few failures are free, then
// each makes the next attempt wait, twice as long each time up to
// kMaxDelayMs, and kLockoutFailures lock the address out for kLockoutMs,
// which is logged. An attempt inside its wait is refused at once without
// looking at the token, so that no thread sleeps for a waiting guesser and
// waiting does not tell a right guess from a wrong one. Safe from several
// threads.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60 * 1000;
    static constexpr int kLockoutFailures = 20;
    static constexpr int64_t kLockoutMs = 15 * 60 * 1000;
    // Failures this long ago are forgotten.
    static constexpr int64_t kForgetMs = 60 * 60 * 1000;
    // Addresses remembered at once; the one quiet longest goes first.
    static constexpr size_t kMaxAddresses = 4096;

    // 0 when an attempt from address may be checked now; otherwise how long
    // until it may.
    int64_t WaitMs(const std::string& address, int64_t nowMs);
    void Failed(const std::string& address, int64_t nowMs);
    void Succeeded(const std::string& address);

private:
    struct Record {
        int failures = 0;
        int64_t lastFailureMs = 0;
        int64_t allowedMs = 0;  // no attempt before
    };

    static std::string KeyOf(const std::string& address);
    void MakeRoom(int64_t nowMs);

    std::mutex m_mutex;
    std::map<std::string, Record> m_records;  // by KeyOf(address)
};

}  // namespace console
