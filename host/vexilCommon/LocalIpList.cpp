#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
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

}  // namespace

bool ReadLocalIpList(std::vector<std::string>& list, int maxCount)
{
    if (maxCount < 0) {
        return false;
    }
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, FreeInterfaceAddresses> addresses(raw);
    try {
        const size_t limit = static_cast<size_t>(maxCount);
        std::vector<std::string> found;
        for (const int family : {AF_INET, AF_INET6}) {
            for (const ifaddrs* entry = raw; entry != nullptr && found.size() < limit;
                 entry = entry->ifa_next) {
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

}  // namespace host_info
