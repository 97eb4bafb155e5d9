#pragma once

// A listener's HOST:PORT as given on the command line.

#include <string>

namespace http {

// The address a listener is given on the command line: HOST:PORT or
// [V6]:PORT, PORT 0 for a free one; false for anything else.
bool ParseListenAddress(const std::string& text, std::string& host, int& port);

// HOST:PORT, or [V6]:PORT for an IPv6 host.
std::string ListenAddressText(const std::string& host, int port);

}  // namespace http
