/*
 * Works out how many connections a listener may hold under the process's descriptor limit. The
 * constructor adds the descriptors open now, the shares in g_reserved and the caller's reserve,
 * has RaisedLimit lift the soft limit if the total needs it, then divides the room left by the
 * cost of one connection. One mutex covers the whole sum, so two listeners built at once can't
 * claim the same room.
 */
#include "DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <mutex>

namespace http {
namespace {

std::mutex g_mutex;
uint64_t g_reserved = 0;  // the shares of the listeners that live

uint64_t OpenDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 64;  // no /proc: a guess on the safe side
    }
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the descriptor opendir holds for this listing is counted too.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

// The soft limit, raised towards the hard one as far as needed.
uint64_t RaisedLimit(uint64_t needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return needed;  // unknown: nothing to hold against
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
        limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            // The old limit still applies, so the caller must divide that one.
            limit.rlim_cur = before;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? needed : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

DescriptorReservation::DescriptorReservation(unsigned connections, unsigned perConnection,
                                             unsigned reserve)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const uint64_t others = OpenDescriptors() + g_reserved + reserve;
    const uint64_t wanted = static_cast<uint64_t>(connections) * perConnection;
    const uint64_t limit = RaisedLimit(others + wanted);
    // Unsigned subtraction would wrap to a huge room if others exceeded the limit.
    const uint64_t room = limit > others ? limit - others : 0;
    const uint64_t fit = perConnection == 0 ? connections : room / perConnection;
    // With limit 1024, others 124 and 3 per connection, room is 900 and fit is 300: of 4000 asked,
    // 300 are granted and 900 descriptors held.
    m_connections = fit < connections ? static_cast<unsigned>(fit) : connections;
    m_held = static_cast<uint64_t>(m_connections) * perConnection;
    g_reserved += m_held;
    if (m_connections < connections) {
        m_warning = "the descriptor limit " + std::to_string(limit) + " leaves room for " +
                    std::to_string(m_connections) + " connections, not " +
                    std::to_string(connections) + " (each takes " + std::to_string(perConnection) +
                    " descriptors); raise it to " + std::to_string(others + wanted) +
                    " or more (LimitNOFILE=)";
    }
}

DescriptorReservation::~DescriptorReservation()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reserved -= m_held;
}

}  // namespace http
