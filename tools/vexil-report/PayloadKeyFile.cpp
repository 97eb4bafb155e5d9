/*
 * Fetches payload_key from a settings file and accepts it only at the exact length and in
 * printable ASCII. On failure it returns false with the reason in error and leaves key untouched.
 */
#include "PayloadKeyFile.h"

#include "SettingsFile.h"

namespace {

constexpr size_t kPayloadKeyLength = 8;

bool IsPrintableKey(const std::string& key)
{
    if (key.size() != kPayloadKeyLength) {
        return false;
    }
    for (const char c : key) {
        // Bytes from 0x80 up fail either way: as negative values where char is signed, as values
        // above 0x7E elsewhere.
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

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
    if (!IsPrintableKey(found->second)) {
        error = "the payload_key in " + confPath + " is not 8 printable ASCII characters";
        return false;
    }
    key = found->second;
    return true;
}
