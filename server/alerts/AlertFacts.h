#pragma once

// What an alert tells, as the outbox keeps it (a JSON object) and as the
// channels read it back.

#include <cstdint>
#include <string>

namespace alerts {

struct AlertFacts {
    std::string trigger;  // TriggerName
    std::string rule;
    std::string kind;  // model::EventKindName
    std::string app;
    std::string version;
    std::string hostUuid;
    std::string hostIp;
    int64_t issueId = 0;
    int64_t eventId = 0;
    std::string title;
    int64_t count = 0;    // the issue's events; a spike's in its window; a storm's hosts
    int64_t minutes = 0;  // a spike's or storm's window
    int64_t reason = -1;  // a kill-self storm's reason
    int64_t firedMs = 0;
    std::string link;  // the issue in the console, or empty
};

// Agents' texts are bounded here (the outbox row stays small) and made
// valid UTF-8; they are escaped for each channel when it is rendered.
std::string FactsToJson(const AlertFacts& facts);
bool FactsFromJson(const std::string& json, AlertFacts& facts);

// "regression of issue 12 (crash, demo-agent): <title>", one line, unescaped.
std::string Summary(const AlertFacts& facts);

// "2027-01-01T05:00:00.000Z".
std::string IsoTime(int64_t ms);

}  // namespace alerts
