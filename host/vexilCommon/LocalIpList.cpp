#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "vexilCommon/HostInfo.h"

namespace host_info {
namespace {

struct FreeInterfaceAddresses {
    void operator()(ifaddrs* addresses) const { freeifaddrs(addresses); }
};

// The address of an entry of the given family as text; empty when it has none.
std::string AddressText(const ifaddrs& entry, int family)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, entry.ifa_addr, sizeof address);
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
            return {};
        }
    } else {
        sockaddr_in6 address;
        std::memcpy(&address, entry.ifa_addr, sizeof address);
        if (inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text) == nullptr) {
            return {};
        }
    }
    return text;
}

// Every address of the interfaces that are up, IPv4 first; false when the
// kernel does not tell.
bool ReadAllAddresses(std::vector<std::string>& list)
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, FreeInterfaceAddresses> addresses(raw);
    try {
        std::vector<std::string> found;
        for (const int family : {AF_INET, AF_INET6}) {
            for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
                if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family ||
                    (entry->ifa_flags & IFF_UP) == 0) {
                    continue;
                }
                std::string text = AddressText(*entry, family);
                if (!text.empty()) {
                    found.push_back(std::move(text));
                }
            }
        }
        list.swap(found);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Asking the kernel costs a netlink dump, more than the rest of a report: the
// list is kept until the kernel tells of a change of address or of an
// interface going up or down, and for a second at most, which bounds its age
// where no notice can be had.
constexpr int64_t kKeepMs = 1000;

// A netlink socket subscribed to address and link changes. Nothing is ever
// asked on it: it only collects notices, and a notice that the socket could
// not hold (ENOBUFS) is a change all the same.
class ChangeNotices {
public:
    // True when something may have changed since the last call: a notice
    // came, notices were lost, or the socket is new. False also when no
    // socket can be had: the caller then trusts the clock alone.
    bool Changed()
    {
        if (m_fd < 0) {
            return Open();
        }
        bool changed = false;
        char buffer[8192];
        for (int round = 0; round < kMaxDrainRounds; ++round) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                changed = true;
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return changed;
            }
            // ENOBUFS: notices were lost. Anything else: the socket is no use.
            if (got < 0 && errno != ENOBUFS) {
                Close();
            }
            return true;
        }
        return true;
    }

    // In a child of fork(): the socket is the parent's too, and whoever reads
    // a notice takes it from the other. The child opens its own.
    void ForgetInherited()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    static constexpr int kMaxDrainRounds = 64;

    bool Open()
    {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) {
            return false;
        }
        sockaddr_nl address = {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
        return true;
    }

    void Close() { ForgetInherited(); }

    int m_fd = -1;
};

struct AddressCache {
    AddressCache()
    {
        // The forking thread holds the mutex across fork(): a child finds it
        // free and the list whole, whatever another thread was doing.
        s_forkGuarded = this;
        pthread_atfork(&LockBeforeFork, &UnlockInParent, &UnlockInChild);
    }
    static void LockBeforeFork() { s_forkGuarded->mutex.lock(); }
    static void UnlockInParent() { s_forkGuarded->mutex.unlock(); }
    static void UnlockInChild()
    {
        s_forkGuarded->notices.ForgetInherited();
        s_forkGuarded->valid = false;
        s_forkGuarded->mutex.unlock();
    }

    static inline AddressCache* s_forkGuarded = nullptr;
    std::mutex mutex;
    ChangeNotices notices;
    bool valid = false;
    int64_t readAtMs = 0;
    std::vector<std::string> addresses;
};

AddressCache& TheAddressCache()
{
    // Never destroyed: a report may be sent from a static destructor.
    static AddressCache* const cache = new AddressCache();
    return *cache;
}

// Made when the library is loaded, not on first use: a child forked while
// another thread was constructing it would wait for it forever.
AddressCache& g_addressCacheAtLoad = TheAddressCache();

}  // namespace

bool ReadLocalIpList(std::vector<std::string>& list, int maxCount)
{
    if (maxCount < 0) {
        return false;
    }
    AddressCache& cache = TheAddressCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const int64_t now = NowMs();
    // Asked first, so that a change during the dump below is noticed next time.
    const bool changed = cache.notices.Changed();
    if (!cache.valid || changed || now - cache.readAtMs >= kKeepMs || now < cache.readAtMs) {
        std::vector<std::string> fresh;
        if (!ReadAllAddresses(fresh)) {
            cache.valid = false;
            return false;
        }
        cache.addresses.swap(fresh);
        cache.readAtMs = now;
        cache.valid = true;
    }
    try {
        const size_t count = std::min(cache.addresses.size(), static_cast<size_t>(maxCount));
        std::vector<std::string> copy(cache.addresses.begin(), cache.addresses.begin() + count);
        list.swap(copy);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace host_info
