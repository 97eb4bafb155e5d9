#include "PayloadKeyFile.h"

#include "SettingsFile.h"

bool LoadPayloadKey(const std::string& confPath, std::string& key, std::string& error)
{
    settings::Values values;
    if (!settings::Load(confPath, values)) {
        error = "cannot read the settings file " + confPath;
        return false;
    }
    const auto found = values.find("payload_key");
    if (found == values.end()) {
        error = confPath + " has no payload_key";
        return false;
    }
    if (!settings::IsValidPayloadKey(found->second)) {
        error = "the payload_key in " + confPath + " is not 8 printable ASCII characters";
        return false;
    }
    key = found->second;
    return true;
}
