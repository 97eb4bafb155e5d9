#include "StoreBackends.h"

#include <memory>

#include "PostgresServer.h"

namespace {

// One PostgreSQL server for the test program, started on first use and
// stopped when the program ends; a database of its own for each test.
store::StoreOptions FreshPostgres(const std::string& workDir, std::string& reason)
{
    static std::unique_ptr<PostgresServer> server;
    static int databases = 0;
    if (!PostgresServer::Installed()) {
        reason = "no PostgreSQL server installed";
        return {};
    }
    if (server == nullptr) {
        server = std::make_unique<PostgresServer>();
    }
    const std::string name = "contract_" + std::to_string(++databases);
    if (!server->ok() || !server->CreateDatabase(name)) {
        reason = server->error();
        return {};
    }
    store::StoreOptions options;
    options.location = server->url(name);
    options.blobDirectory = workDir + "/blobs";
    return options;
}

}  // namespace

const std::vector<StoreBackend>& StoreBackends()
{
    static const std::vector<StoreBackend> kBackends = {
        {"sqlite",
         [](const std::string& workDir, std::string&) {
             store::StoreOptions options;
             options.location = workDir + "/store";
             return options;
         }},
        {"postgresql", FreshPostgres},
    };
    return kBackends;
}
