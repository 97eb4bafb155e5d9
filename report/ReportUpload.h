#pragma once

#include <string>

constexpr int kReportPostTimeoutMs = 30000;
constexpr int kDumpPostTimeoutMs = 300000;

// "http://" + server + "/update"; empty when no server is configured.
std::string ReportServerUrl();

// One POST of body to the report server; true exactly when the HTTP client
// says so. Nothing is posted without a configured server.
bool PostToReportServer(const std::string& body, int timeoutMs);

struct ReportSettings;
// The same to the server of settings already read: a report reads its
// settings once.
bool PostToServer(const ReportSettings& settings, const std::string& body, int timeoutMs);
