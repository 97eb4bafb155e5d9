#pragma once

#include <cstdint>
#include <string>

// The console's login answers.
namespace query {

// {"session":"...","lifetime_ms":N}: for the page's scripts to send back in
// the session header; never logged.
std::string SessionJson(const std::string& session, int64_t lifetimeMs);
// {"url":"/api/events/N/download?ticket=..."}: one download by a link.
std::string TicketJson(const std::string& url);

}  // namespace query
