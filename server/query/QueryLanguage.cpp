/*
 * Turns the text of a search into conditions on the store's issue filter. SplitQuery cuts the text
 * into terms, and ApplyTerm sends each one by its key to the function that checks the value and
 * writes the filter's fields. Repeated kinds, states, versions and tags add up, repeated time
 * bounds narrow, and app and host may come once. The first bad term stops the work with a message
 * carrying its position; terms before it have already changed the filter, so use the filter only
 * after success.
 */
#include "QueryLanguage.h"

#include <algorithm>
#include <vector>

#include "Event.h"
#include "HostileText.h"
#include "QueryParameters.h"
#include "QueryTerms.h"

namespace query {
namespace {

// Only for messages: ParseEventKind decides what is accepted, so a new kind has to be added here
// as well.
constexpr char kKinds[] = "error, last-log, crash, kill-self, core-dump, memory-map";
// Only for the unknown key message; it has to be kept in step with the branches of ApplyTerm and
// with TagKeys.
constexpr char kKeys[] =
    "kind, app, version, host, os, distribution, kernel, arch, cpus, memory, is, first-seen, "
    "last-seen, has";

// The host tags a key looks in, and whether a value without '*' is a part
// of the tag's value (the long names) or the whole of it.
struct TagKey {
    const char* key;
    // One key may search several tags, as "os" also looks in "distribution".
    std::vector<std::string> names;
    bool part;
};
const std::vector<TagKey>& TagKeys()
{
    static const std::vector<TagKey> keys = {
        {"os", {"os", "distribution"}, true},
        {"distribution", {"distribution"}, true},
        {"kernel", {"kernel"}, true},
        {"arch", {"arch"}, false},
        {"cpus", {"cpus"}, false},
        {"memory", {"memory"}, false},
    };
    return keys;
}

// Quotes user text for a message. It cuts to 40 bytes before escaping, so a long value cannot
// flood the message, though escapes can make the result longer than 40.
std::string Shown(std::string_view value)
{
    return "\"" + text::EscapeControl(value.substr(0, 40)) + (value.size() > 40 ? "...\"" : "\"");
}

bool ApplyKinds(const QueryTerm& term, store::IssueFilter& filter, std::string& error)
{
    // For "crash,error" the items start at 0 and 6; then start becomes 12, past the length of 11,
    // and the loop ends. The test is <= so that the empty item after a trailing comma is also
    // looked at and not dropped silently.
    size_t start = 0;
    // Each pass takes one comma-separated item: bounded by the value's length.
    while (start <= term.value.size()) {
        const size_t comma = std::min(term.value.find(',', start), term.value.size());
        const std::string item = term.value.substr(start, comma - start);
        model::EventKind kind;
        if (!model::ParseEventKind(item, kind)) {
            error = At(term.valueAt + start,
                       "expected a kind (" + std::string(kKinds) + "), not " + Shown(item));
            return false;
        }
        // A kind named twice is kept once.
        if (std::find(filter.kinds.begin(), filter.kinds.end(), item) == filter.kinds.end()) {
            filter.kinds.push_back(item);
        }
        start = comma + 1;
    }
    return true;
}

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool IsVersionCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_' || c == '+' || c == '~';
}

// "<", "<=", ">", ">=", "=" or none at the value's start; its length.
size_t ComparisonOf(std::string_view value, std::string& op)
{
    // The two-character signs come first; otherwise "<=2.1" would match "<" and leave "=2.1",
    // which is no version.
    for (const char* candidate : {"<=", ">=", "<", ">", "="}) {
        const std::string_view text(candidate);
        if (value.substr(0, text.size()) == text) {
            op = candidate;
            return text.size();
        }
    }
    // A bare version means exactly that one, and nothing is skipped.
    op = "=";
    return 0;
}

bool ApplyVersion(const QueryTerm& term, store::IssueFilter& filter, std::string& error)
{
    store::VersionBound bound;
    const size_t skip = ComparisonOf(term.value, bound.op);
    bound.version = term.value.substr(skip);
    // The empty test is needed because all_of holds for an empty text, so ">=" alone would pass.
    if (bound.version.empty() ||
        !std::all_of(bound.version.begin(), bound.version.end(), IsVersionCharacter)) {
        error = At(term.valueAt + skip, "expected a version (digits, letters and . - _ + ~), not " +
                                            Shown(bound.version));
        return false;
    }
    filter.versionBounds.push_back(std::move(bound));
    return true;
}

// first-seen / last-seen: "<" or ">" and a duration back from now or a time.
bool ApplySeen(const QueryTerm& term, int64_t nowMs, store::IssueFilter& filter, std::string& error)
{
    // An empty value reads as the terminating zero here and falls into the error below, so
    // substr(1) is reached only with a sign present.
    const char op = term.value[0];
    if (op != '<' && op != '>') {
        error = At(term.valueAt, "expected < or > before the time, as " + term.key + ":<7d");
        return false;
    }
    const std::string moment = term.value.substr(1);
    int64_t back = 0;
    int64_t ms = 0;
    bool after = op == '>';
    // A duration reaching back past the epoch gives 1 and not 0, because 0 in the filter means no
    // bound.
    if (ParseDuration(moment, back)) {
        // Within a duration is after the moment that far back.
        ms = nowMs > back ? nowMs - back : 1;
        // A duration is an age, so the sign turns round: "<7d" is younger than seven days and sets
        // the lower bound, while ">2026-12-22" sets the lower bound as written.
        after = op == '<';
    } else if (!ParseMoment(moment, nowMs, ms, error)) {
        error = At(term.valueAt + 1,
                   "expected a duration (90s, 30m, 12h, 7d, 2w) or a UTC time "
                   "(2026-12-22 or 2026-12-22T10:00:00Z), not " +
                       Shown(moment));
        return false;
    }
    const bool first = term.key == "first-seen";
    // Refers to the one field of four that this term sets. With last-seen:<7d and last-seen:<2d
    // the lower bound ends at two days back, the later of the two, in either order.
    int64_t& bound = first ? (after ? filter.firstSeenFromMs : filter.firstSeenBeforeMs)
                           : (after ? filter.lastSeenFromMs : filter.lastSeenBeforeMs);
    // Two bounds on one side: the narrower holds.
    bound = bound == 0 ? ms : after ? std::max(bound, ms) : std::min(bound, ms);
    return true;
}

bool ApplyState(const QueryTerm& term, store::IssueFilter& filter, std::string& error)
{
    // Checks only the form of the word, lower-case letters and hyphens.
    const bool word = std::all_of(term.value.begin(), term.value.end(),
                                  [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    if (!word) {
        error = At(term.valueAt,
                   "expected a state (unresolved, resolved, regressed), not " + Shown(term.value));
        return false;
    }
    // The store knows which states it keeps, and refuses others.
    if (std::find(filter.states.begin(), filter.states.end(), term.value) == filter.states.end()) {
        filter.states.push_back(term.value);
    }
    return true;
}

bool ApplyTerm(const QueryTerm& term, int64_t nowMs, store::IssueFilter& filter, std::string& error)
{
    // Comes before the keys are told apart, so the limit holds for plain words and keyed values
    // alike.
    if (term.value.size() > kMaxFilterText) {
        error =
            At(term.valueAt, "a value longer than " + std::to_string(kMaxFilterText) + " bytes");
        return false;
    }
    // A term without a key is free text; an empty one adds no condition.
    if (term.key.empty()) {
        if (!term.value.empty()) {
            filter.words.push_back(term.value);
        }
        return true;
    }
    if (term.key == "kind") {
        return ApplyKinds(term, filter, error);
    }
    if (term.key == "app" || term.key == "host") {
        std::string& value = term.key == "app" ? filter.appPattern : filter.host;
        // A filled field counts as a first term, so a value the caller set before the query also
        // leads to this refusal.
        if (!value.empty()) {
            error = At(term.at, "a second " + term.key + ": term; expected one at most");
            return false;
        }
        value = term.value;
        return true;
    }
    if (term.key == "version") {
        return ApplyVersion(term, filter, error);
    }
    if (term.key == "is") {
        return ApplyState(term, filter, error);
    }
    if (term.key == "first-seen" || term.key == "last-seen") {
        return ApplySeen(term, nowMs, filter, error);
    }
    for (const TagKey& tag : TagKeys()) {
        if (term.key == tag.key) {
            // os:ubuntu becomes "*ubuntu*", while arch:x86_64 stays whole. A '*' in the value, as
            // in kernel:5.*, means the user places the wildcards and nothing is added.
            const bool glob = term.value.find('*') != std::string::npos;
            filter.tags.push_back(
                {tag.names, glob || !tag.part ? term.value : "*" + term.value + "*"});
            return true;
        }
    }
    if (term.key == "has") {
        if (term.value != "dump") {
            error = At(term.valueAt, "expected \"dump\" after has:, not " + Shown(term.value));
            return false;
        }
        filter.hasDump = true;
        return true;
    }
    // Reached when no key matched. The hint about quotes is for text that merely contains a colon.
    error = At(term.at, "unknown key " + Shown(term.key) + "; expected one of " + kKeys +
                            ", or put text with a colon in quotes");
    return false;
}

}  // namespace

// Adds to the filter as it stands and does not clear it first. The same nowMs serves all terms, so
// durations in one query count back from one moment.
bool ApplyQuery(std::string_view text, int64_t nowMs, store::IssueFilter& filter,
                std::string& error)
{
    std::vector<QueryTerm> terms;
    if (!SplitQuery(text, terms, error)) {
        return false;
    }
    for (const QueryTerm& term : terms) {
        if (!ApplyTerm(term, nowMs, filter, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace query
