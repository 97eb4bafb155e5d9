#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Store.h"

// The store backends the contract tests run against. Each gives the
// options of a new, empty store for one test; a backend that cannot run on
// this machine says why in reason and gives an empty location.
struct StoreBackend {
    std::string name;
    std::function<StoreOptions(const std::string& workDir, std::string& reason)> fresh;
};

const std::vector<StoreBackend>& StoreBackends();
