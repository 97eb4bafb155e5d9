#pragma once

#include <cstdio>
#include <cstdlib>

// A property of the code under test that an input broke: told on stderr, then
// the process aborts, which the fuzzer records as a finding and the replay
// test as a failure.
inline void FuzzCheck(bool holds, const char* property)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}
