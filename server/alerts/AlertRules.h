#pragma once

// The alert rules of the server's settings file: what fires an alert, for
// which events, and where it goes.

#include <cstdint>
#include <string>
#include <vector>

#include "Event.h"

namespace alerts {

enum class Trigger { kNewIssue, kRegression, kSpike, kKillSelfStorm };

// "new-issue", "regression", "spike", "kill-self-storm".
const char* TriggerName(Trigger trigger);

struct AlertRule {
    std::string text;  // as the settings file has it
    std::string name;  // [A-Za-z0-9_.-], at most 64 characters
    Trigger trigger = Trigger::kNewIssue;
    // Empty: any. A version ending in '*' matches every version it begins.
    std::vector<model::EventKind> kinds;
    std::vector<std::string> apps;
    std::vector<std::string> versions;
    int64_t events = 0;   // spike: this many events of one issue ...
    int64_t hosts = 0;    // kill-self-storm: ... or kill-self of one reason on this many hosts
    int64_t minutes = 0;  // ... within this many minutes
    std::vector<std::string> channels;  // "mail", "webhook", "syslog"; empty: all configured

    bool Matches(const model::Event& event) const;
    int64_t WindowMs() const { return minutes * 60000; }
};

// One "alert_rule = NAME: TRIGGER [key=value]..." value:
//   kind=K[,K...] app=A[,A...] version=V[,V*...] events=N hosts=K minutes=M
//   channels=mail,webhook,syslog
// False with why when it is not one.
bool ParseAlertRule(const std::string& text, AlertRule& rule, std::string& why);

}  // namespace alerts
