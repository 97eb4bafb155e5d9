#pragma once

// The alert keys of the settings file, read once for serve and console.

#include <string>

#include "AlertQueries.h"
#include "AlertSettings.h"
#include "ServerSettings.h"

namespace cli {

// The alert keys in the file's order; the working copies of their values
// (a password among them) wiped after. False with why (no secret in it).
bool ReadAlertSettings(const ServerSettings& settings, alerts::AlertSettings& alertSettings,
                       std::string& error);

// The rules as written and the channels without secrets, for the console.
query::AlertSetup ShownAlertSetup(const alerts::AlertSettings& settings);

}  // namespace cli
