#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Store.h"

// The store backends the contract tests run against. Each gives the
// options of a new, empty store for one test; a backend that cannot run on
// this machine says why in reason and gives an empty location.
struct StoreBackend {
    std::string name;
    std::function<store::StoreOptions(const std::string& workDir, std::string& reason)> fresh;
};

// Printed by its name in test names and messages, not as raw bytes.
inline void PrintTo(const StoreBackend& backend, std::ostream* out)
{
    *out << backend.name;
}

const std::vector<StoreBackend>& StoreBackends();
