/*
 * Loads the settings file into a map, copies the payload key out once it is found and valid, and
 * then overwrites the map's values.
 */
#include "PayloadKeyFile.h"

#include <openssl/crypto.h>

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
    // Set only on success; the returns above leave the caller's key as it was.
    key = found->second;
    // The settings' copy goes with the map; it is not left in freed memory.
    for (auto& entry : values) {
        if (!entry.second.empty()) {
            // A memset on memory that is about to be freed may be optimised away; this call is
            // not.
            OPENSSL_cleanse(&entry.second[0], entry.second.size());
        }
    }
    return true;
}
