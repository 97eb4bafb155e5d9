#pragma once

#include <cstdint>
#include <string>

// Dumps larger than this are not read.
constexpr uint64_t kDumpSizeLimit = 0x5100000;

// "_b" + build time and "_g" + commit, each part only when the configuration
// has it; empty without a configuration object.
std::string GetBuildTag();
