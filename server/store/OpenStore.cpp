#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "PostgresStore.h"
#include "SqliteStore.h"
#include "Store.h"

namespace store {

bool IsPostgresLocation(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string ShownLocation(const std::string& location)
{
    if (!IsPostgresLocation(location)) {
        return location;
    }
    std::string shown = location;
    const size_t authority = shown.find("://") + 3;
    const size_t end = shown.find_first_of("/?#", authority);
    // The last @ before the path or query ends the user part, so an @ further on is not taken for
    // it: user:pw@host/db becomes user:***@host/db.
    const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = shown.find(':', authority);
        if (colon != std::string::npos && colon < at) {
            shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // A password given as a parameter: ?password=... or &password=...
    for (size_t key = shown.find("password=", authority); key != std::string::npos;
         key = shown.find("password=", key + 1)) {
        if (key == 0 || (shown[key - 1] != '?' && shown[key - 1] != '&')) {
            continue;
        }
        const size_t value = key + 9;
        const size_t stop = shown.find('&', value);
        // The value ends at the next & or at the end of the text.
        shown.replace(value, (stop == std::string::npos ? shown.size() : stop) - value, "***");
    }
    return shown;
}

std::unique_ptr<Store> OpenStore(const StoreOptions& options, std::string& error)
{
    if (options.location.empty()) {
        error = "no store given (a directory, or a postgresql:// URL)";
        return nullptr;
    }
    if (IsPostgresLocation(options.location)) {
        if (options.blobDirectory.empty()) {
            error = "a PostgreSQL store needs a blob directory or postgresql (blobs =)";
            return nullptr;
        }
        return postgres::PostgresStore::Open(options.location, options.blobDirectory, error);
    }
    const std::string& directory = options.location;
    // mkdir makes the last level only; a path that exists already is accepted.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string blobs =
        options.blobDirectory.empty() ? directory + "/blobs" : options.blobDirectory;
    return sqlite::SqliteStore::Open(directory + "/reports.db", blobs, error);
}

}  // namespace store
