#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace console {

// One download by a plain link for a browser whose session is a header a
// link cannot carry: a logged-in page asks for a ticket to one path, then
// follows path?ticket=T. A ticket opens that path once, within kLifetimeMs,
// and nothing else. Safe from several threads.
class DownloadTickets {
public:
    static constexpr int64_t kLifetimeMs = 60 * 1000;
    static constexpr size_t kMaxTickets = 1024;  // the oldest goes beyond

    // A new ticket for path; empty when the random source fails.
    std::string Issue(const std::string& path, int64_t nowMs);
    // Whether ticket was issued for path and is still good; it is used up.
    bool Take(std::string_view ticket, const std::string& path, int64_t nowMs);

private:
    struct Entry {
        std::string path;
        int64_t expiresMs = 0;
    };

    std::mutex m_mutex;
    std::map<std::string, Entry> m_tickets;  // by the ticket's digest
};

}  // namespace console
