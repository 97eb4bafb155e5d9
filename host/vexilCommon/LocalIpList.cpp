#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <time.h>

#include <algorithm>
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
// list is kept for a second, which is as stale as an agent's view of its
// addresses may be.
constexpr int64_t kKeepMs = 1000;

struct AddressCache {
    std::mutex mutex;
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

}  // namespace

bool ReadLocalIpList(std::vector<std::string>& list, int maxCount)
{
    if (maxCount < 0) {
        return false;
    }
    AddressCache& cache = TheAddressCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const int64_t now = NowMs();
    if (!cache.valid || now - cache.readAtMs >= kKeepMs || now < cache.readAtMs) {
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
