#pragma once

// Filters, times and ids as the commands and the console take them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Store.h"

// The filters of the query commands and of the console's API, one
// spelling for both: the command's "--since 7d" and the API's "?since=7d"
// are the parameter ("since", "7d").
namespace query {

using Parameters = std::vector<std::pair<std::string, std::string>>;

constexpr int kMaxLimit = 1000;
constexpr int kMaxOffset = 1000000;
constexpr size_t kMaxFilterText = 255;

// "90s", "30m", "12h", "7d", "2w" -> milliseconds.
bool ParseDuration(std::string_view text, int64_t& ms);

// A moment: a duration back from now ("7d"), a date ("2026-12-22", UTC
// midnight) or a UTC time ("2026-12-22T10:00:00Z", seconds and Z optional,
// a blank for the T).
bool ParseMoment(std::string_view text, int64_t nowMs, int64_t& ms, std::string& error);

// "e123" -> event 123, "i45" -> issue 45.
enum class ObjectType { kEvent, kIssue };
bool ParseObjectId(std::string_view text, ObjectType& type, int64_t& id, std::string& error);
// An issue id with or without its "i".
bool ParseIssueId(std::string_view text, int64_t& id, std::string& error);

// since, until, kind, app, host, text, status (open, resolved, ignored,
// snoozed, all), sort (last_seen, first_seen, count, hosts, relevance), order
// (desc, asc), limit, offset, and query (QueryLanguage's), whose free text
// sorts by relevance unless a sort is given.
bool ParseIssueFilter(const Parameters& parameters, int64_t nowMs, store::IssueFilter& filter,
                      std::string& error);

// issue, host, kind, since, until, before (an event id, for the next page),
// limit.
bool ParseEventFilter(const Parameters& parameters, int64_t nowMs, store::EventFilter& filter,
                      std::string& error);

// limit (50 by default, at most kMaxLimit) and offset, nothing else: one
// page of a long list.
bool ParsePageRange(const Parameters& parameters, store::PageRange& range, std::string& error);

}  // namespace query
