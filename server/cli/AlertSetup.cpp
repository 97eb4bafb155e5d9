/*
 * Collects the alert entries of the settings for the parser, and turns parsed settings into what
 * the console shows.
 */
#include "AlertSetup.h"

#include <openssl/crypto.h>

#include <vector>

namespace cli {

bool ReadAlertSettings(const ServerSettings& settings, alerts::AlertSettings& alertSettings,
                       std::string& error)
{
    std::vector<alerts::SettingLine> lines;
    for (const std::string& key : alerts::AlertSettingKeys()) {
        for (const settings::Entry* entry : settings.FindAll(key)) {
            lines.push_back({entry->key, entry->value, settings.Where(*entry)});
        }
    }
    const bool parsed = alerts::ParseAlertSettings(lines, alertSettings, error);
    // Runs after a failed parse too, hence the result held in parsed. For an empty value,
    // &line.value[0] is still valid and the length is 0.
    for (alerts::SettingLine& line : lines) {
        OPENSSL_cleanse(&line.value[0], line.value.size());
    }
    return parsed;
}

query::AlertSetup ShownAlertSetup(const alerts::AlertSettings& settings)
{
    query::AlertSetup setup;
    for (const alerts::AlertRule& rule : settings.rules) {
        setup.rules.push_back(rule.text);
    }
    setup.channels = alerts::DescribeChannels(settings);
    return setup;
}

}  // namespace cli
