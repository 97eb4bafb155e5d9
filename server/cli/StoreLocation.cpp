/*
 * Works out which store a command uses and parses durations and sizes with a unit suffix.
 * TakeStoreArguments collects the options from the command line, ResolveStore merges the settings
 * file into a copy and produces the options to open the store with, and StoreExists checks that a
 * directory already holds a database. Command line values take precedence over the settings file
 * throughout.
 */
#include "StoreLocation.h"

#include <sys/stat.h>

namespace cli {

namespace {

bool ParseScaled(const std::string& text, const std::string& units,
                 const std::vector<int64_t>& scales, int64_t defaultScale, int64_t& value)
{
    // At most 18 characters, so even 18 digits fit in int64_t and stoll cannot throw for its
    // range.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    size_t digits = text.find_first_not_of("0123456789");
    // No leading digit, as in "K" or "-5".
    if (digits == 0) {
        return false;
    }
    int64_t scale = defaultScale;
    if (digits != std::string::npos) {
        // Only one character may follow the digits, so "10KB" is refused.
        if (digits + 1 != text.size()) {
            return false;
        }
        const size_t unit = units.find(text[digits]);
        if (unit == std::string::npos) {
            return false;
        }
        // The position of the letter in units selects its scale, so the two lists must keep the
        // same order.
        scale = scales[unit];
    } else {
        digits = text.size();
    }
    const int64_t number = std::stoll(text.substr(0, digits));
    // Dividing avoids the overflow that multiplying first would cause: "8388607T" passes, while
    // "8388608T" would be 2^63 and is refused.
    if (number > INT64_MAX / scale) {
        return false;
    }
    value = number * scale;
    return true;
}

}  // namespace

// Matches whole arguments only, so "--out=DIR" stays in args. On failure args is unchanged, though
// location may already hold earlier values.
bool TakeStoreArguments(std::vector<std::string>& args, StoreLocation& location, std::string& error)
{
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string* target = nullptr;
        if (args[i] == "--out") {
            target = &location.out;
        } else if (args[i] == "--store") {
            target = &location.store;
        } else if (args[i] == "--blobs") {
            target = &location.blobs;
        } else if (args[i] == "--conf") {
            target = &location.conf;
        }
        if (target == nullptr) {
            rest.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = args[i] + " wants a value";
            return false;
        }
        *target = args[++i];
    }
    args = rest;
    return true;
}

void MergeStoreSettings(StoreLocation& location, const ServerSettings& settings)
{
    // Either option on the command line rules out both settings, so the file cannot add a second
    // store. Within the file "store" wins over "out".
    const bool named = !location.out.empty() || !location.store.empty();
    if (!named) {
        if (const settings::Entry* store = settings.Find("store")) {
            location.store = store->value;
        } else if (const settings::Entry* out = settings.Find("out")) {
            location.out = out->value;
        }
    }
    // --out DIR keeps its blobs in DIR/blobs; the setting is for a store
    // the settings file or --store names.
    const bool outAlone = !location.out.empty() && location.store.empty();
    if (location.blobs.empty() && !outAlone) {
        if (const settings::Entry* blobs = settings.Find("blobs")) {
            location.blobs = blobs->value;
        }
    }
}

bool ResolveStore(const StoreLocation& location, store::StoreOptions& options, std::string& error)
{
    // A copy, so the caller's location keeps just what the command line gave.
    StoreLocation merged = location;
    if (!location.conf.empty()) {
        ServerSettings settings;
        if (!settings.Load(location.conf, error)) {
            return false;
        }
        MergeStoreSettings(merged, settings);
    }
    options = store::StoreOptions();
    // If both are set, store is used and out is ignored.
    options.location = !merged.store.empty() ? merged.store : merged.out;
    options.blobDirectory = merged.blobs;
    if (options.location.empty()) {
        error = "no store: give --out DIR or --store URL (or store = in the settings file)";
        return false;
    }
    return true;
}

bool StoreExists(const store::StoreOptions& options, std::string& error)
{
    const std::string& location = options.location;
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0) {
        return true;
    }
    struct stat status;
    const std::string database = location + "/reports.db";
    // The database must be a regular file; a directory of that name does not count.
    if (::stat(database.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "no store in " + location + " (no " + database + ")";
        return false;
    }
    return true;
}

bool ParseDuration(const std::string& text, int64_t& ms)
{
    // A number without a unit counts days: "30" gives 2592000000, and "90s" gives 90000.
    return ParseScaled(text, "smhd", {1000, 60 * 1000, 3600 * 1000, 24 * 3600 * 1000},
                       24 * 3600 * 1000, ms);
}

bool ParseBytes(const std::string& text, int64_t& bytes)
{
    // A number without a unit is bytes, and only capital letters are units: "512K" gives 524288.
    return ParseScaled(text, "KMGT",
                       {int64_t{1} << 10, int64_t{1} << 20, int64_t{1} << 30, int64_t{1} << 40}, 1,
                       bytes);
}

}  // namespace cli
