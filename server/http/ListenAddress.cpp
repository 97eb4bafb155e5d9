/*
 * Splits HOST:PORT or [V6]:PORT text into its parts and joins them again; the brackets keep an
 * IPv6 host's own colons apart from the one before the port.
 */
#include "ListenAddress.h"

namespace http {

namespace {

bool ParsePort(const std::string& text, int& port)
{
    // Five digits at most keep stoi from overflowing: 99999 still converts, then fails the range
    // check.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(text);
    return port <= 65535;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, int& port)
{
    if (!text.empty() && text.front() == '[') {
        // For [::1]:80 close is 4, so the host is ::1 and the port text starts at 6.
        const size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) {
            return false;
        }
        host = text.substr(1, close - 1);
        return ParsePort(text.substr(close + 2), port);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    return host.find(':') == std::string::npos && ParsePort(text.substr(colon + 1), port);
}

std::string ListenAddressText(const std::string& host, int port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace http
