#pragma once

// Alerts as RFC 5424 syslog messages over TCP (octet-counted frames, RFC
// 6587) or UDP, with structured data a SIEM parses.

#include "AlertChannel.h"
#include "AlertSettings.h"

namespace alerts {

class SyslogChannel : public AlertChannel {
public:
    SyslogChannel(SyslogSettings settings, int timeoutSeconds);

    const char* name() const override { return "syslog"; }
    bool Deliver(const store::OutboxAlert& alert, const AlertFacts& facts,
                 std::string& why) override;

private:
    SyslogSettings m_settings;
    int m_timeoutSeconds;
};

// <132>1 TIME HOST vexil-report PID TRIGGER [alert@32473 id=".." kind=".." ...] MESSAGE
// at most 2048 bytes, on one line.
std::string SyslogLine(const store::OutboxAlert& alert, const AlertFacts& facts,
                       const std::string& hostName, int pid);

}  // namespace alerts
