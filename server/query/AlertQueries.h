#pragma once

// The alerts the store keeps, for the console: when each fired, on what
// issue, to which channel, delivered or why not.

#include <string>
#include <vector>

#include "Queries.h"
#include "QueryParameters.h"
#include "Store.h"

namespace query {

struct AlertListing {
    store::AlertFilter filter;
    std::vector<store::OutboxAlert> alerts;
};
// before (an alert id, for the next page), limit.
Answer ListAlerts(store::Store& store, const Parameters& parameters, AlertListing& listing);

// What the settings file sets up, shown beside the list: each rule as
// written, each channel as "mail to ops@...", without secrets.
struct AlertSetup {
    std::vector<std::string> rules;
    std::vector<std::string> channels;
};

// {"alerts":[{"id","rule","trigger","channel","issue","event","fired","fired_ms","status",
//  "attempts","next_attempt","next_attempt_ms","sent","sent_ms","error","kind","app",
//  "title"}],"next_before":ID or null,"rules":[...],"channels":[...]}
std::string AlertListJson(const AlertListing& listing, const AlertSetup& setup);

}  // namespace query
