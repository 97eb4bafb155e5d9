#pragma once

#include <string>

namespace bench {

// A real core dump: a child process fills about `size` bytes of memory with
// mixed (or mostly idle) content and is dumped with gcore, with `threads` threads.
// Empty when gcore is missing or fails; the reason goes to stderr.
std::string MakeCoreDump(size_t size, const std::string& directory, bool idle = false,
                         int threads = 1);

}  // namespace bench
