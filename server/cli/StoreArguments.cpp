/*
 * Parses the arguments shared by commands that read a store, and opens the store they name.
 * ParseStoreArguments sorts the arguments into settings, filters and plain words, then checks that
 * one location was given; OpenExistingStore relies on that check when it picks between the URL and
 * the directory.
 */
#include "StoreArguments.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace {

bool IsPostgresUrl(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace

bool ParseStoreArguments(const std::vector<std::string>& args,
                         const std::vector<std::string>& filterNames, StoreArguments& parsed,
                         std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "--" and anything with a single dash count as words; options after them are still
        // recognised.
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            parsed.words.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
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
            name == "out" || name == "store" || name == "blobs" ||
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
            // The next argument is taken whatever it looks like, even if it begins with "--".
            value = args[++i];
        }
        if (name == "out") {
            parsed.out = value;
        } else if (name == "store") {
            parsed.storeUrl = value;
        } else if (name == "blobs") {
            parsed.blobs = value;
        } else {
            parsed.filters.emplace_back(name, value);
        }
    }
    // Equal emptiness means both or neither were given. "--out=" counts as not given, because its
    // value is empty.
    if (parsed.out.empty() == parsed.storeUrl.empty()) {
        error = "give the store as --out DIR or --store URL";
        return false;
    }
    if (!parsed.storeUrl.empty() && !IsPostgresUrl(parsed.storeUrl)) {
        error = "--store takes a postgresql:// URL; a directory is --out DIR";
        return false;
    }
    return true;
}

std::unique_ptr<Store> OpenExistingStore(const StoreArguments& arguments, std::string& error)
{
    StoreOptions options;
    options.blobDirectory = arguments.blobs;
    if (!arguments.storeUrl.empty()) {
        options.location = arguments.storeUrl;
        if (options.blobDirectory.empty()) {
            error = "a PostgreSQL store needs --blobs DIR, the blob directory serve uses";
            return nullptr;
        }
        return OpenStore(options, error);
    }
    struct stat status;
    const std::string database = arguments.out + "/reports.db";
    // Checked before OpenStore so that a mistyped directory gives an error. status is read after
    // stat succeeds, since || stops at a failure.
    if (::stat(database.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "no store in " + arguments.out + " (no " + database + ")";
        return nullptr;
    }
    options.location = arguments.out;
    return OpenStore(options, error);
}

int64_t QueryTimeMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The cast comes first so that the product is computed in 64 bits. 12 s and 345678901 ns give
    // 12345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
