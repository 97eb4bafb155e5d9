#pragma once

// A text with the parts that vary between reports of one fault taken out.

#include <cstddef>
#include <string>
#include <string_view>

namespace grouping {

// Bytes of a text that take part in its grouping key; what follows does not.
constexpr size_t kMaxKeyText = 4096;

// An error or crash text with its variable parts replaced, so that the same
// fault from other processes, hosts and moments gives the same text:
//   UUIDs -> <uuid>; IPv4 (with a port) and IPv6 addresses -> <ip>;
//   0x... and hex runs of 8 or more (digits and letters) -> <hex>;
//   other digit runs -> <n>; a quoted value -> "<q>" (its own quotes kept);
//   in a path, a segment with a digit, and the one after /home/ or /tmp/, -> <*>.
// White space and control bytes become one blank; blanks at the ends go.
// The result holds no ASCII digit, and normalising it again changes nothing.
std::string NormaliseText(std::string_view text);

}  // namespace grouping
