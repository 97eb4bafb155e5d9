#pragma once

// What a triage change and an arriving event do to an issue: both backends.

#include <cstdint>
#include <string>
#include <string_view>

#include "Store.h"

namespace store {

// The triage columns of one issue row.
struct TriageState {
    std::string status = "open";  // "open", "resolved", "ignored" or "snoozed"
    bool regression = false;
    int64_t resolvedMs = 0;
    std::string resolvedInVersion;
    std::string regressedInVersion;
    int64_t untilMs = 0;
    int64_t untilCount = 0;
    std::string assignee;
    int64_t count = 0;  // the issue's events
};

// The longest comment kept, in bytes.
constexpr size_t kMaxCommentBytes = 4000;

// The state after change, and the history entry's detail; false (with the
// reason) for a change that is not one: an unknown action, a snooze that
// ends before it begins, an empty or overlong comment, an overlong
// version or name.
bool ApplyTriageChange(const TriageChange& change, TriageState& state, std::string& detail,
                       std::string& error);

// What a batch's events of the issue do to it: with state as stored after
// their figures were added (count included), highestVersion the highest
// client version among them and lastMs the latest time one was received.
// A resolved issue opens again as a regression when an event comes from
// resolvedInVersion or later (from any version when that is empty); an
// ignored or snoozed one opens again when its bound is reached. False when
// nothing changes; otherwise state is the new one and action the history
// entry's ("regressed" or "lapsed"), detail its version or empty.
bool ApplyArrival(std::string_view highestVersion, int64_t lastMs, TriageState& state,
                  std::string& action, std::string& detail);

// The fingerprint of an event split off into an issue of its own: one no
// grouping key gives (the key's text never starts with "split").
std::string SplitFingerprint(int64_t eventId);

class BatchSummary;

// The highest client version among the batch's events of its issue i.
std::string_view HighestVersionOf(const BatchSummary& batch, size_t issue);

}  // namespace store
