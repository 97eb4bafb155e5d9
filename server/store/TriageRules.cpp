/*
 * Decides how an issue's triage state moves, on a user's change or on newly arrived events, by
 * editing a TriageState in memory. ApplyTriageChange sets the status and its bounds, and
 * ApplyArrival later compares those bounds with the issue's count and latest time to reopen it.
 * Both hand back a detail text for the history entry. HighestVersionOf finds the version that
 * ApplyArrival takes, and SplitFingerprint keys a split-off event.
 */
#include "TriageRules.h"

#include <ctime>

#include "BatchSummary.h"
#include "HexText.h"
#include "VersionOrder.h"

namespace store {

namespace {

// Client versions and user names are bounded like the records' texts.
constexpr size_t kMaxNameBytes = 200;

// Whole seconds only: 86401999 gives 1970-01-02T00:00:01Z. A time that gmtime_r cannot turn into a
// calendar date falls back to the plain number with "ms".
std::string UtcText(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts = {};
    char text[32] = {};
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(ms) + " ms";
    }
    return text;
}

// Joined by "or" because whichever bound is reached first ends the ignore; with 10 events and no
// time the text is "for 10 more events".
std::string IgnoreDetail(int64_t untilMs, int64_t untilEvents)
{
    if (untilMs == 0 && untilEvents == 0) {
        return "for good";
    }
    std::string detail;
    if (untilMs != 0) {
        detail = "until " + UtcText(untilMs);
    }
    if (untilEvents != 0) {
        detail += (detail.empty() ? "for " : " or ") + std::to_string(untilEvents) + " more events";
    }
    return detail;
}

void ClearBounds(TriageState& state)
{
    state.untilMs = 0;
    state.untilCount = 0;
}

}  // namespace

// Each action checks its input before it touches state, so a refused change leaves state as it
// was, though detail is already cleared.
bool ApplyTriageChange(const TriageChange& change, TriageState& state, std::string& detail,
                       std::string& error)
{
    detail.clear();
    const std::string& action = change.action;
    if (action == "resolve") {
        if (change.resolvedInVersion.size() > kMaxNameBytes) {
            error = "the version is too long";
            return false;
        }
        state.status = "resolved";
        state.regression = false;
        state.resolvedMs = change.atMs;
        state.resolvedInVersion = change.resolvedInVersion;
        ClearBounds(state);
        detail = change.resolvedInVersion.empty() ? std::string()
                                                  : "in version " + change.resolvedInVersion;
        return true;
    }
    if (action == "reopen") {
        state.status = "open";
        state.resolvedMs = 0;
        state.resolvedInVersion.clear();
        ClearBounds(state);
        return true;
    }
    if (action == "ignore") {
        if (change.untilMs < 0 || change.untilEvents < 0) {
            error = "an ignore's bounds are a time and a number of events";
            return false;
        }
        if (change.untilMs != 0 && change.untilMs <= change.atMs) {
            error = "an ignore's time must lie ahead";
            return false;
        }
        state.status = "ignored";
        state.resolvedInVersion.clear();
        state.untilMs = change.untilMs;
        // The bound is kept as a total, not as a remainder: at a count of 40, 10 more events store
        // 50, which ApplyArrival compares with the count. 0 stays 0, meaning no bound by count.
        state.untilCount = change.untilEvents == 0 ? 0 : state.count + change.untilEvents;
        detail = IgnoreDetail(change.untilMs, change.untilEvents);
        return true;
    }
    if (action == "snooze") {
        if (change.untilMs <= change.atMs) {
            error = "a snooze needs a time ahead";
            return false;
        }
        state.status = "snoozed";
        state.resolvedInVersion.clear();
        state.untilMs = change.untilMs;
        // An earlier ignore may have left a count bound, which would otherwise end the snooze
        // early.
        state.untilCount = 0;
        detail = "until " + UtcText(change.untilMs);
        return true;
    }
    if (action == "assign") {
        if (change.assignee.size() > kMaxNameBytes) {
            error = "the user name is too long";
            return false;
        }
        state.assignee = change.assignee;
        detail = change.assignee.empty() ? "nobody" : change.assignee;
        return true;
    }
    if (action == "comment") {
        if (change.text.empty() || change.text.size() > kMaxCommentBytes) {
            error = "a comment has 1 to " + std::to_string(kMaxCommentBytes) + " bytes";
            return false;
        }
        detail = change.text;
        return true;
    }
    error = "no triage action '" + action + "'";
    return false;
}

bool ApplyArrival(std::string_view highestVersion, int64_t lastMs, TriageState& state,
                  std::string& action, std::string& detail)
{
    if (state.status == "resolved") {
        // The highest version suffices: if even that one sorts before resolvedInVersion, so do the
        // rest. Resolved in 5.2, the issue stays resolved for 5.2-rc1, while 5.2 or 5.10 reopens
        // it.
        if (!state.resolvedInVersion.empty() &&
            model::CompareVersions(highestVersion, state.resolvedInVersion) < 0) {
            return false;
        }
        state.status = "open";
        state.regression = true;
        state.regressedInVersion = std::string(highestVersion);
        action = "regressed";
        detail = state.regressedInVersion.empty() ? std::string()
                                                  : "in version " + state.regressedInVersion;
        return true;
    }
    if (state.status == "ignored" || state.status == "snoozed") {
        // An ignore for good has both bounds 0, so neither test can hold and no arrival reopens
        // it. Time is judged by lastMs, not by the clock, so a bound that has passed takes effect
        // only when an event arrives.
        const bool timeUp = state.untilMs != 0 && lastMs >= state.untilMs;
        const bool countUp = state.untilCount != 0 && state.count >= state.untilCount;
        if (!timeUp && !countUp) {
            return false;
        }
        state.status = "open";
        ClearBounds(state);
        action = "lapsed";
        detail.clear();
        return true;
    }
    return false;
}

std::string SplitFingerprint(int64_t eventId)
{
    return text::Sha256Hex("split\n" + std::to_string(eventId));
}

std::string_view HighestVersionOf(const BatchSummary& batch, size_t issue)
{
    std::string_view highest;
    // Marks that a row was taken: a version that starts with letters, such as "rc1", sorts before
    // the empty initial value and would otherwise never be picked.
    bool any = false;
    for (const BatchSummary::IssueVersion& row : batch.IssueVersions()) {
        if (row.issue == issue && (!any || model::CompareVersions(row.version, highest) > 0)) {
            highest = row.version;
            any = true;
        }
    }
    return highest;
}

}  // namespace store
