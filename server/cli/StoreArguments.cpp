/*
 * Parses the arguments shared by the commands that read a store, and opens that store.
 * ParseStoreArguments sorts the arguments into store options, filters and plain words, merges the
 * settings file if one is named, and then checks that exactly one store is left. OpenExistingStore
 * relies on that check: a non-empty storeUrl means PostgreSQL, otherwise out is the directory.
 */
#include "StoreArguments.h"

#include "StoreLocation.h"

#include <time.h>

#include <algorithm>

namespace cli {

namespace {

bool IsPostgresUrl(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// The settings file's store, the way serve and the other store commands
// read it: a URL is --store, a directory --out.
bool MergeSettings(StoreArguments& parsed, std::string& error)
{
    ServerSettings settings;
    if (!settings.Load(parsed.conf, error)) {
        return false;
    }
    StoreLocation location;
    location.out = parsed.out;
    location.store = parsed.storeUrl;
    location.blobs = parsed.blobs;
    MergeStoreSettings(location, settings);
    // A store that is not a URL is a directory and moves to out, where the later checks expect it.
    // This has to follow the merge: while the path is still in store, the "blobs =" setting
    // applies to it, which it would not for out.
    if (!location.store.empty() && !IsPostgresUrl(location.store) && location.out.empty()) {
        location.out = location.store;
        location.store.clear();
    }
    parsed.out = location.out;
    parsed.storeUrl = location.store;
    parsed.blobs = location.blobs;
    return true;
}

}  // namespace

bool ParseStoreArguments(const std::vector<std::string>& args,
                         const std::vector<std::string>& filterNames, StoreArguments& parsed,
                         std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "--" and arguments with a single dash count as words too.
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            parsed.words.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so "--name=a=b" has the value "a=b". "--name=" has an empty
        // value, and hasValue keeps the next argument from being taken for it.
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        if (name == "json") {
            if (hasValue) {
                error = "--json takes no value";
                return false;
            }
            parsed.json = true;
            continue;
        }
        const bool known =
            name == "out" || name == "store" || name == "blobs" || name == "conf" ||
            std::find(filterNames.begin(), filterNames.end(), name) != filterNames.end();
        if (!known) {
            error = "unknown option --" + name;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = "--" + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (name == "out") {
            parsed.out = value;
        } else if (name == "store") {
            parsed.storeUrl = value;
        } else if (name == "blobs") {
            parsed.blobs = value;
        } else if (name == "conf") {
            parsed.conf = value;
        } else {
            // Repeated filters are all kept in order, whereas a repeated --out or --store
            // overwrites the earlier one.
            parsed.filters.emplace_back(name, value);
        }
    }
    // Done after the loop, so --conf may stand anywhere among the arguments.
    if (!parsed.conf.empty() && !MergeSettings(parsed, error)) {
        return false;
    }
    // Equal means both are empty or both are set; exactly one must be given.
    if (parsed.out.empty() == parsed.storeUrl.empty()) {
        error = "give the store as --out DIR or --store URL (or store = in the --conf file)";
        return false;
    }
    if (!parsed.storeUrl.empty() && !IsPostgresUrl(parsed.storeUrl)) {
        error = "--store takes a postgresql:// URL; a directory is --out DIR";
        return false;
    }
    return true;
}

std::unique_ptr<store::Store> OpenExistingStore(const StoreArguments& arguments, std::string& error)
{
    store::StoreOptions options;
    options.blobDirectory = arguments.blobs;
    if (!arguments.storeUrl.empty()) {
        options.location = arguments.storeUrl;
        // A URL gives no directory to keep blobs in, so their place must be named; with --out it
        // may stay empty.
        if (options.blobDirectory.empty()) {
            error =
                "a PostgreSQL store needs --blobs DIR (the blob directory serve uses) or --blobs "
                "postgresql";
            return nullptr;
        }
        return store::OpenStore(options, error);
    }
    options.location = arguments.out;
    if (!StoreExists(options, error)) {
        return nullptr;
    }
    return store::OpenStore(options, error);
}

int64_t QueryTimeMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widened before multiplying, so the product does not overflow where time_t has 32 bits. 2 s
    // and 500000000 ns give 2500.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace cli
