#pragma once

#include <string>

// The host values that reports carry. A missing configuration object counts as
// a failed read everywhere.

// The configuration's identity IP, else the first usable local address, else
// "vexil_00_00".
std::string ReadIdentityIp();

// The local fallback: identity keeps what it held on entry when no usable
// address is found, and becomes "vexil_00_00" if that is empty.
void GetLocalIdentityIp(std::string& identity);

void GetSysInfoText(std::string& text);

// "\nHost Ip List:\n" and " address" per usable address, until longer than
// 128 bytes; the last address is never cut.
void GetHostIpListText(std::string& text);

// What CConfig::GetClientVersion writes; empty without a configuration object.
std::string ReadClientVersion();
