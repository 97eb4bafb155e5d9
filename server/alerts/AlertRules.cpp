/*
 * Turns one rule text into an AlertRule and tests events against it. ParseAlertRule cuts off the
 * name at the first colon, reads the trigger, passes each key=value word to ParseOption, and lets
 * CheckCounts judge the whole at the end. The first failure stops the parse with its reason in
 * why. Matches looks at kinds, apps and versions alone; the counts and the window are not weighed
 * here.
 */
#include "AlertRules.h"

#include <algorithm>
#include <sstream>

namespace alerts {

namespace {

constexpr size_t kMaxName = 64;
constexpr int64_t kMaxCount = 1000000;
constexpr int64_t kMaxMinutes = 7 * 24 * 60;

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        // Empty items are dropped, so "a,,b," gives a and b, and a lone comma gives an empty list.
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

bool ParseCount(const std::string& text, int64_t limit, int64_t& value)
{
    // Nine digits at most keep std::stoll from overflowing, and the digit check keeps out signs
    // and spaces, so it cannot throw. The limit is applied after the conversion.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    // Zero is refused because CheckCounts reads a 0 in the rule as "not given".
    return value > 0 && value <= limit;
}

bool ParseTrigger(const std::string& name, Trigger& trigger)
{
    for (const Trigger candidate :
         {Trigger::kNewIssue, Trigger::kRegression, Trigger::kSpike, Trigger::kKillSelfStorm}) {
        if (name == TriggerName(candidate)) {
            trigger = candidate;
            return true;
        }
    }
    return false;
}

bool ParseOption(const std::string& key, const std::string& value, AlertRule& rule,
                 std::string& why)
{
    if (key == "kind") {
        for (const std::string& name : SplitList(value)) {
            model::EventKind kind;
            if (!model::ParseEventKind(name, kind)) {
                why = "unknown kind \"" + name + "\"";
                return false;
            }
            // Kinds and channels add up when their option is repeated, whereas a second app or
            // version option replaces the first list.
            rule.kinds.push_back(kind);
        }
        return true;
    }
    if (key == "app") {
        rule.apps = SplitList(value);
        return true;
    }
    if (key == "version") {
        rule.versions = SplitList(value);
        return true;
    }
    if (key == "channels") {
        for (const std::string& channel : SplitList(value)) {
            if (channel != "mail" && channel != "webhook" && channel != "syslog") {
                why = "unknown channel \"" + channel + "\" (mail, webhook, syslog)";
                return false;
            }
            rule.channels.push_back(channel);
        }
        return true;
    }
    // The three numeric options share one path: the key picks the field to fill, and a null
    // pointer means that no option has this key.
    int64_t* count = key == "events"    ? &rule.events
                     : key == "hosts"   ? &rule.hosts
                     : key == "minutes" ? &rule.minutes
                                        : nullptr;
    if (count == nullptr) {
        why = "unknown option \"" + key + "\"";
        return false;
    }
    // The window has its own, lower limit: minutes may reach 10080, a week, while events and hosts
    // may reach a million.
    if (!ParseCount(value, key == "minutes" ? kMaxMinutes : kMaxCount, *count)) {
        why = key + " wants a whole number from 1";
        return false;
    }
    return true;
}

bool CheckCounts(AlertRule& rule, std::string& why)
{
    switch (rule.trigger) {
        case Trigger::kSpike:
            if (rule.events == 0 || rule.minutes == 0) {
                why = "a spike wants events=N and minutes=M";
                return false;
            }
            return true;
        case Trigger::kKillSelfStorm:
            if (rule.hosts == 0 || rule.minutes == 0) {
                why = "a kill-self-storm wants hosts=K and minutes=M";
                return false;
            }
            // Only kill-self reports have a reason to share.
            rule.kinds = {model::EventKind::kKillSelf};
            return true;
        // New-issue and regression rules fire without a threshold, so a count given to one is an
        // error rather than silently ignored.
        default:
            if (rule.events != 0 || rule.hosts != 0 || rule.minutes != 0) {
                why = std::string("a ") + TriggerName(rule.trigger) +
                      " rule takes no events, hosts or minutes";
                return false;
            }
            return true;
    }
}

}  // namespace

const char* TriggerName(Trigger trigger)
{
    switch (trigger) {
        case Trigger::kNewIssue:
            return "new-issue";
        case Trigger::kRegression:
            return "regression";
        case Trigger::kSpike:
            return "spike";
        case Trigger::kKillSelfStorm:
            return "kill-self-storm";
    }
    return "new-issue";
}

bool AlertRule::Matches(const model::Event& event) const
{
    // The three filters must all pass, but within one list a single match is enough. An empty list
    // lets everything through.
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), event.kind) == kinds.end()) {
        return false;
    }
    if (!apps.empty() && std::find(apps.begin(), apps.end(), event.app) == apps.end()) {
        return false;
    }
    if (versions.empty()) {
        return true;
    }
    return std::any_of(versions.begin(), versions.end(), [&event](const std::string& version) {
        if (!version.empty() && version.back() == '*') {
            // Only the part before the '*' is compared: "1.2*" takes "1.2.7" and also "1.25". A
            // client version shorter than that part compares unequal, and "*" alone matches any
            // version, even an empty one.
            return event.clientVersion.compare(0, version.size() - 1, version, 0,
                                               version.size() - 1) == 0;
        }
        return event.clientVersion == version;
    });
}

bool ParseAlertRule(const std::string& text, AlertRule& rule, std::string& why)
{
    // Starting afresh keeps a reused rule from adding to its old lists. After a failure the rule
    // holds whatever was parsed until then, so callers must go by the result.
    rule = AlertRule();
    rule.text = text;
    const size_t colon = text.find(':');
    // The colon's position is the name's length, so 64 still passes and 65 does not.
    if (colon == std::string::npos || colon == 0 || colon > kMaxName) {
        why = "wants \"NAME: TRIGGER [key=value]...\"";
        return false;
    }
    rule.name = text.substr(0, colon);
    if (!std::all_of(rule.name.begin(), rule.name.end(), IsNameCharacter)) {
        why = "a rule's name is letters, digits, '_', '.' and '-'";
        return false;
    }
    std::stringstream words(text.substr(colon + 1));
    std::string word;
    if (!(words >> word) || !ParseTrigger(word, rule.trigger)) {
        why = "the trigger is new-issue, regression, spike or kill-self-storm";
        return false;
    }
    while (words >> word) {
        // The first '=' splits the word, so a value may hold more of them. Words end at white
        // space, so a value cannot contain a space.
        const size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            why = "\"" + word.substr(0, 40) + "\" is not key=value";
            return false;
        }
        if (!ParseOption(word.substr(0, equals), word.substr(equals + 1), rule, why)) {
            return false;
        }
    }
    // Checked last because options come in any order: minutes=10 may stand before events=50.
    return CheckCounts(rule, why);
}

}  // namespace alerts
