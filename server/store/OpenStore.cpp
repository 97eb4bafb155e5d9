#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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
        // The PostgreSQL backend opens here once it is part of the build.
        error = "this build has no PostgreSQL store";
        return nullptr;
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
