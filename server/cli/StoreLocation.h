#pragma once

// Where the store is, from the command line or the settings file.

#include <string>
#include <vector>

#include "ServerSettings.h"
#include "Store.h"

namespace cli {

// Where the commands that use the store find it: --store URL|DIR, or --out
// DIR (the SQLite store DIR/reports.db, blobs in DIR/blobs), or "store ="
// (or "out =") of the settings file given with --conf; blobs in --blobs DIR,
// or "blobs =" of the settings file for a store not named by --out.
struct StoreLocation {
    std::string out;
    std::string store;
    std::string blobs;
    std::string conf;
};

// Takes --out, --store, --blobs and --conf (with their values) out of args;
// false with a message for one without its value.
bool TakeStoreArguments(std::vector<std::string>& args, StoreLocation& location,
                        std::string& error);

// Fills in from the settings file what the command line leaves open: "out ="
// or "store =" when it names neither --out nor --store; "blobs =" when it
// gives no --blobs and the store is not --out's (whose blobs are DIR/blobs).
void MergeStoreSettings(StoreLocation& location, const ServerSettings& settings);

// The options to open the store with; false with a message when none is
// named or the settings file cannot be read.
bool ResolveStore(const StoreLocation& location, store::StoreOptions& options, std::string& error);

// Whether the store is there already (for SQLite, DIR/reports.db): the
// commands that only work on a store refuse to make a new one. A
// PostgreSQL store counts as there; its schema is made by whoever opens it.
bool StoreExists(const store::StoreOptions& options, std::string& error);

// "30", "30d", "12h", "45m", "90s" -> milliseconds; false when not one.
bool ParseDuration(const std::string& text, int64_t& ms);
// "1000000", "512K", "64M", "10G" (powers of 1024) -> bytes.
bool ParseBytes(const std::string& text, int64_t& bytes);

}  // namespace cli
