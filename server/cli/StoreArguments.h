#pragma once

// The arguments every command that reads the store takes, and the store they open.

#include <memory>
#include <string>
#include <vector>

#include "QueryParameters.h"
#include "Store.h"

namespace cli {

// What every command that reads the store takes: where the store is, as
// serve has it (--out DIR for SQLite, --store URL for PostgreSQL with
// --blobs DIR, or "store =" and "blobs =" of the settings file --conf
// names), --json, and the command's filters as "--name value" or
// "--name=value".
struct StoreArguments {
    std::string out;
    std::string storeUrl;
    std::string blobs;
    std::string conf;
    bool json = false;
    query::Parameters filters;       // the options named in filterNames
    std::vector<std::string> words;  // the arguments that are not options
};

// False with a message for the usage line when an option is unknown or
// has no value, the settings file cannot be read, or when both or neither
// of --out and --store are given (after the settings file).
bool ParseStoreArguments(const std::vector<std::string>& args,
                         const std::vector<std::string>& filterNames, StoreArguments& parsed,
                         std::string& error);

// Opens the store the arguments name for reading: a store that is not
// there yet is an error, not a new empty store.
std::unique_ptr<store::Store> OpenExistingStore(const StoreArguments& arguments,
                                                std::string& error);

// The current time in milliseconds since the epoch.
int64_t QueryTimeMs();

}  // namespace cli
