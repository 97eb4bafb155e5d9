#pragma once

#include <string>

#include "ReportError.h"

// The kill-self record serialised, encrypted with the payload key and
// hex-encoded: what the envelope carries and what a cache file holds.
// On false, encrypted is untouched.
bool BuildKillSelfEncryptData(const std::string& killInfo, CReportError::_enKillSelf reason,
                              const std::string& clientName, const std::string& clientVersion,
                              const std::string& backtrace, std::string& encrypted);

// The same encrypted with a payload key already read, for a report that
// posts with the settings it encrypted with.
bool BuildKillSelfEncryptDataWithKey(const std::string& killInfo, CReportError::_enKillSelf reason,
                                     const std::string& clientName,
                                     const std::string& clientVersion, const std::string& backtrace,
                                     const std::string& payloadKey, std::string& encrypted);

// What a process that reports its own end says about itself.
struct KillSelfContext {
    std::string clientName;
    std::string clientVersion;
    std::string threadText;  // trimmed; empty without a thread monitor
};

KillSelfContext GatherKillSelfContext();
