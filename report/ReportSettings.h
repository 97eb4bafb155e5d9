#pragma once

#include <string>

// The deployment's report settings: <application directory>/conf/report.conf,
// or the file that VEXIL_REPORT_CONF names.
struct ReportSettings {
    std::string server;      // host[:port]; empty when missing or unusable
    std::string payloadKey;  // exactly 8 printable ASCII characters, else empty
};

// The settings as the file holds them now; parsed again only when the file
// changed. A missing or unreadable file gives empty settings.
ReportSettings LoadReportSettings();

std::string ReportSettingsPath();

// The accepted form of the server value; the key's is settings::IsValidPayloadKey.
bool IsValidServer(const std::string& server);
