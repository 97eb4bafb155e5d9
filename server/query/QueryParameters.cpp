/*
 * Turns name and value pairs into store filters, page ranges, times and ids, refusing the first
 * value it can't accept with a message that quotes it. The filter parsers walk the pairs in order
 * and write into the caller's filter as they go, so a repeated name overwrites its earlier value
 * and a failure leaves the earlier pairs applied. Numbers in filters, ids and durations go through
 * ParseCount, and since and until go through ParseMoment. Checks that depend on several
 * parameters, such as the order of the two bounds, wait until an issue filter's pairs have been
 * read.
 */
#include "QueryParameters.h"

#include <time.h>

#include <limits>

#include "Event.h"
#include "HostileText.h"
#include "QueryLanguage.h"

namespace query {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number of at most 12 digits.
bool ParseCount(std::string_view text, int64_t& value)
{
    // The length limit keeps the loop below from overflowing: 12 digits reach at most
    // 999,999,999,999, far inside int64_t. Leading zeros count towards the 12.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        // Signs, blanks and points are refused too, so "-5" and "+5" never parse. On a refusal
        // value keeps the digits read so far ("12x" leaves 12); use it only after true.
        if (!IsDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// Quotes a value for an error message. The cut at 40 bytes comes before the escaping, so a long
// value can't flood the message; 41 bytes show as the first 40 followed by "...".
std::string Shown(std::string_view value)
{
    return "\"" + text::EscapeControl(value.substr(0, 40)) + (value.size() > 40 ? "...\"" : "\"");
}

// The limit is in bytes, not characters, and inclusive: 255 bytes pass and 256 are refused.
bool Bounded(const std::string& name, const std::string& value, std::string& error)
{
    if (value.size() > kMaxFilterText) {
        error = name + " is longer than " + std::to_string(kMaxFilterText) + " bytes";
        return false;
    }
    return true;
}

bool ParseKind(const std::string& value, std::string& kind, std::string& error)
{
    // The parsed kind only proves that the name is known. The filter keeps the text itself, and
    // stays as it was when the name is refused.
    model::EventKind parsed;
    if (!model::ParseEventKind(value, parsed)) {
        error = "kind " + Shown(value) +
                " is not one of error, last-log, crash, kill-self, core-dump, memory-map";
        return false;
    }
    kind = value;
    return true;
}

// Both ends are inclusive. number may be overwritten even when the value is refused, so callers
// pass a local and copy it to the filter only after true.
bool ParseNumber(const std::string& name, const std::string& value, int64_t low, int64_t high,
                 int64_t& number, std::string& error)
{
    if (!ParseCount(value, number) || number < low || number > high) {
        error = name + " " + Shown(value) + " is not a number from " + std::to_string(low) +
                " to " + std::to_string(high);
        return false;
    }
    return true;
}

// Digits at text[at..at+count) as a number, or -1.
int DigitsAt(std::string_view text, size_t at, size_t count)
{
    // Answering -1 past the end lets ParseUtc ask for a field before it has checked the text's
    // length.
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!IsDigit(text[i])) {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool ParseUtc(std::string_view text, int64_t& ms)
{
    // YYYY-MM-DD[(T| )HH:MM[:SS[.mmm]]][Z]
    if (!text.empty() && text.back() == 'Z') {
        // With the Z gone, only four lengths can pass below: 10 for a date, 16 with minutes, 19
        // with seconds and 23 with milliseconds.
        text.remove_suffix(1);
    }
    struct tm parts = {};
    const int year = DigitsAt(text, 0, 4);
    const int month = DigitsAt(text, 5, 2);
    const int day = DigitsAt(text, 8, 2);
    // The order matters: a valid day means that the text has at least 10 characters, so text[4]
    // and text[7] are read only when they exist.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || text[4] != '-' ||
        text[7] != '-') {
        return false;
    }
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    int millis = 0;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || text.size() < 16 || text[13] != ':') {
            return false;
        }
        parts.tm_hour = DigitsAt(text, 11, 2);
        parts.tm_min = DigitsAt(text, 14, 2);
        // end is where the fields read so far stop. It must match the text's length below, so
        // anything after the milliseconds is refused.
        size_t end = 16;
        if (text.size() > 16) {
            if (text[16] != ':' || DigitsAt(text, 17, 2) < 0) {
                return false;
            }
            parts.tm_sec = DigitsAt(text, 17, 2);
            end = 19;
            if (text.size() > 19) {
                // A fraction needs exactly three digits: ".500" is read as 500 ms, ".5" is
                // refused.
                if (text[19] != '.' || DigitsAt(text, 20, 3) < 0) {
                    return false;
                }
                millis = DigitsAt(text, 20, 3);
                end = 23;
            }
        }
        if (end != text.size() || parts.tm_hour < 0 || parts.tm_hour > 23 || parts.tm_min < 0 ||
            parts.tm_min > 59 || parts.tm_sec > 60) {
            return false;
        }
    } else if (text.size() != 10) {
        return false;
    }
    // timegm reads the fields as UTC whatever the process's time zone, and normalizes them in
    // place. 31 February comes back as a day in March, so tm_mday no longer equals the day that
    // was read.
    const time_t seconds = ::timegm(&parts);
    if (seconds < 0 || parts.tm_mday != day) {
        return false;  // 31 February and the like
    }
    ms = static_cast<int64_t>(seconds) * 1000 + millis;
    return true;
}

}  // namespace

bool ParseDuration(std::string_view text, int64_t& ms)
{
    // The shortest duration is one digit and a unit.
    if (text.size() < 2) {
        return false;
    }
    int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1000;
            break;
        case 'm':
            unit = 60 * 1000;
            break;
        case 'h':
            unit = 3600 * 1000;
            break;
        case 'd':
            unit = 24 * 3600 * 1000;
            break;
        case 'w':
            unit = 7 * 24 * 3600 * 1000LL;
            break;
        default:
            return false;
    }
    int64_t count = 0;
    // With count at most 100,000,000, the largest product, in weeks, is 60,480,000,000,000,000 ms,
    // which fits int64_t. Zero is accepted, so "0d" is a duration of 0 ms.
    if (!ParseCount(text.substr(0, text.size() - 1), count) || count > 100000000) {
        return false;
    }
    ms = count * unit;
    return ms / unit == count;
}

bool ParseMoment(std::string_view text, int64_t nowMs, int64_t& ms, std::string& error)
{
    int64_t back = 0;
    // Trying the duration first can't swallow a date: a duration ends in a lowercase unit letter,
    // a time in a digit or Z.
    if (ParseDuration(text, back)) {
        // A duration reaching back to or past the epoch gives 1, not 0, because ParseIssueFilter
        // takes a bound of 0 as not given. With now at 5000, "90s" would be -85000 and becomes 1.
        ms = nowMs > back ? nowMs - back : 1;
        return true;
    }
    if (ParseUtc(text, ms)) {
        return true;
    }
    error = Shown(text) + " is neither a duration (90s, 30m, 12h, 7d, 2w) nor a UTC time " +
            "(2026-12-22 or 2026-12-22T10:00:00Z)";
    return false;
}

// The letter is required and lowercase, and ids start at 1, so "45", "E45" and "e0" are refused.
// type may already be set when the number after it is refused.
bool ParseObjectId(std::string_view text, ObjectType& type, int64_t& id, std::string& error)
{
    if (!text.empty() && (text[0] == 'e' || text[0] == 'i')) {
        type = text[0] == 'e' ? ObjectType::kEvent : ObjectType::kIssue;
        if (ParseCount(text.substr(1), id) && id > 0) {
            return true;
        }
    }
    error = Shown(text) + " is not an event (e123) or an issue (i45)";
    return false;
}

bool ParseIssueId(std::string_view text, int64_t& id, std::string& error)
{
    // Only one leading "i" is dropped; a second one fails as a digit.
    const std::string_view digits = !text.empty() && text[0] == 'i' ? text.substr(1) : text;
    if (ParseCount(digits, id) && id > 0) {
        return true;
    }
    error = Shown(text) + " is not an issue id (45 or i45)";
    return false;
}

bool ParseIssueFilter(const Parameters& parameters, int64_t nowMs, store::IssueFilter& filter,
                      std::string& error)
{
    // Remembers that a sort was asked for, since filter.sort alone can't tell a requested sort
    // from the value the filter came with.
    bool sorted = false;
    for (const auto& [name, value] : parameters) {
        int64_t number = 0;
        if (name == "query") {
            // The query writes to the same filter as the other parameters, so where both set a
            // field, the later pair wins.
            if (!ApplyQuery(value, nowMs, filter, error)) {
                error = "query: " + error;
                return false;
            }
        } else if (name == "since" || name == "until") {
            // One branch serves both bounds; the reference picks the field that ParseMoment fills.
            int64_t& bound = name == "since" ? filter.sinceMs : filter.untilMs;
            if (!ParseMoment(value, nowMs, bound, error)) {
                error = name + ": " + error;
                return false;
            }
        } else if (name == "kind") {
            if (!ParseKind(value, filter.kind, error)) {
                return false;
            }
        } else if (name == "app" || name == "host" || name == "text") {
            if (!Bounded(name, value, error)) {
                return false;
            }
            (name == "app" ? filter.app : name == "host" ? filter.host : filter.text) = value;
        } else if (name == "status") {
            if (value != "open" && value != "resolved" && value != "ignored" &&
                value != "snoozed" && value != "all") {
                error =
                    "status " + Shown(value) + " is not open, resolved, ignored, snoozed or all";
                return false;
            }
            // The word "all" is not stored; an empty status stands in for it.
            filter.status = value == "all" ? "" : value;
        } else if (name == "sort") {
            if (value != "last_seen" && value != "first_seen" && value != "count" &&
                value != "hosts" && value != "relevance") {
                error = "sort " + Shown(value) +
                        " is not last_seen, first_seen, count, hosts or relevance";
                return false;
            }
            filter.sort = value;
            sorted = true;
        } else if (name == "order") {
            if (value != "asc" && value != "desc") {
                error = "order " + Shown(value) + " is not asc or desc";
                return false;
            }
            filter.descending = value == "desc";
        } else if (name == "limit") {
            if (!ParseNumber(name, value, 1, kMaxLimit, number, error)) {
                return false;
            }
            // The range check above makes the narrowing lossless.
            filter.limit = static_cast<int>(number);
        } else if (name == "offset") {
            if (!ParseNumber(name, value, 0, kMaxOffset, number, error)) {
                return false;
            }
            filter.offset = static_cast<int>(number);
        } else {
            error = "unknown filter " + Shown(name);
            return false;
        }
    }
    // Checked after the loop, so the order of the parameters doesn't matter and bounds already in
    // the filter count too. Equal bounds are refused; with one of them 0 there is nothing to
    // compare.
    if (filter.sinceMs != 0 && filter.untilMs != 0 && filter.untilMs <= filter.sinceMs) {
        error = "until is not after since";
        return false;
    }
    // Free text ranks the list unless a sort was asked for.
    if (!sorted && !filter.words.empty()) {
        filter.sort = "relevance";
    }
    // Only the query's words count here: the text parameter fills another field, so it neither
    // switches the sort to relevance nor satisfies it.
    if (filter.sort == "relevance" && filter.words.empty()) {
        error = "sort relevance needs free text in the query to rank by";
        return false;
    }
    return true;
}

// Takes fewer names than the issue filter. One that only issues have, such as status or sort, is
// refused as unknown instead of being ignored.
bool ParseEventFilter(const Parameters& parameters, int64_t nowMs, store::EventFilter& filter,
                      std::string& error)
{
    for (const auto& [name, value] : parameters) {
        int64_t number = 0;
        if (name == "issue") {
            if (!ParseIssueId(value, filter.issueId, error)) {
                return false;
            }
        } else if (name == "host") {
            if (!Bounded(name, value, error)) {
                return false;
            }
            filter.host = value;
        } else if (name == "kind") {
            if (!ParseKind(value, filter.kind, error)) {
                return false;
            }
        } else if (name == "since" || name == "until") {
            int64_t& bound = name == "since" ? filter.sinceMs : filter.untilMs;
            if (!ParseMoment(value, nowMs, bound, error)) {
                error = name + ": " + error;
                return false;
            }
        } else if (name == "before") {
            // The id is taken as event tables print it ("e123") or bare ("123"). The view points
            // into value, which outlives it.
            const std::string_view digits =
                !value.empty() && value[0] == 'e' ? std::string_view(value).substr(1) : value;
            if (!ParseCount(digits, number) || number < 1) {
                error = "before " + Shown(value) + " is not an event id";
                return false;
            }
            filter.beforeId = number;
        } else if (name == "limit") {
            if (!ParseNumber(name, value, 1, kMaxLimit, number, error)) {
                return false;
            }
            filter.limit = static_cast<int>(number);
        } else {
            error = "unknown filter " + Shown(name);
            return false;
        }
    }
    return true;
}

// Starts from a default range, so nothing the caller had in it survives. On a failure it may hold
// the pairs read before the bad one.
bool ParsePageRange(const Parameters& parameters, store::PageRange& range, std::string& error)
{
    range = store::PageRange();
    for (const auto& [name, value] : parameters) {
        int64_t number = 0;
        if (name == "limit") {
            if (!ParseNumber(name, value, 1, kMaxLimit, number, error)) {
                return false;
            }
            range.limit = static_cast<int>(number);
        } else if (name == "offset") {
            if (!ParseNumber(name, value, 0, kMaxOffset, number, error)) {
                return false;
            }
            range.offset = static_cast<int>(number);
        } else {
            error = "unknown parameter " + Shown(name);
            return false;
        }
    }
    return true;
}

}  // namespace query
