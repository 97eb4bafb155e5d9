#include "StoreBackends.h"

const std::vector<StoreBackend>& StoreBackends()
{
    static const std::vector<StoreBackend> kBackends = {
        {"sqlite",
         [](const std::string& workDir, std::string&) {
             StoreOptions options;
             options.location = workDir + "/store";
             return options;
         }},
    };
    return kBackends;
}
