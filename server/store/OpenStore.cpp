#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "PostgresStore.h"
#include "SqliteStore.h"
#include "Store.h"

namespace {

bool IsPostgresUrl(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace

std::unique_ptr<Store> OpenStore(const StoreOptions& options, std::string& error)
{
    if (options.location.empty()) {
        error = "no store given (a directory, or a postgresql:// URL)";
        return nullptr;
    }
    if (IsPostgresUrl(options.location)) {
        if (options.blobDirectory.empty()) {
            error = "a PostgreSQL store needs a blob directory (blobs =)";
            return nullptr;
        }
        return PostgresStore::Open(options.location, options.blobDirectory, error);
    }
    const std::string& directory = options.location;
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string blobs =
        options.blobDirectory.empty() ? directory + "/blobs" : options.blobDirectory;
    return SqliteStore::Open(directory + "/reports.db", blobs, error);
}
