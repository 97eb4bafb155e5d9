/*
 * Turns a stored batch of events into outbox alerts, working throughout in the caller's
 * transaction. Plan sorts the events into groups by rule and subject, PlanGroup asks the
 * transaction for the state or counts its trigger needs, and Fire writes one row per channel of
 * the rule. Groups point into m_rules and into the batch, so m_rules must not change once the
 * constructor has filled it. An alert's key names trigger, rule and subject and, except for new
 * issues, a time, so a repeat in the same period carries the same key.
 */
#include "RulePlanner.h"

#include <map>

#include "AlertFacts.h"
#include "StoreRules.h"

namespace alerts {

namespace {

constexpr int64_t kMinuteMs = 60000;

AlertFacts FactsOf(const AlertRule& rule, const model::Event& event, const std::string& consoleUrl)
{
    AlertFacts facts;
    facts.trigger = TriggerName(rule.trigger);
    facts.rule = rule.name;
    facts.kind = std::string(model::EventKindName(event.kind));
    facts.app = event.app;
    facts.version = event.clientVersion;
    facts.hostUuid = event.hostUuid;
    facts.hostIp = event.hostIp;
    facts.issueId = event.issueId;
    facts.eventId = event.id;
    facts.title = event.title;
    facts.minutes = rule.minutes;
    facts.firedMs = event.receivedMs;
    // Without a console URL the link stays empty, and ChatJson then leaves its link part out.
    // Issue 7 adds the suffix /issue?id=7.
    if (!consoleUrl.empty()) {
        facts.link = consoleUrl + "/issue?id=" + std::to_string(event.issueId);
    }
    return facts;
}

}  // namespace

RulePlanner::RulePlanner(const AlertSettings& settings, std::function<void()> queued)
    : m_consoleUrl(settings.consoleUrl), m_queued(std::move(queued))
{
    for (const AlertRule& rule : settings.rules) {
        // The channels are resolved once, at construction, so Fire needs no settings later.
        m_rules.push_back({rule, settings.ChannelsOf(rule)});
    }
}

bool RulePlanner::Plan(const std::vector<model::Event>& events,
                       store::AlertTransaction& transaction, std::string& error)
{
    // Each rule's events by subject, in the order they came: one look at
    // the store per rule and subject, however many events of the batch.
    std::map<std::pair<size_t, int64_t>, Group> groups;
    // The map sorts by rule index and subject, so this list is what keeps the order of first
    // appearance for the planning loop.
    std::vector<std::pair<size_t, int64_t>> order;
    for (const model::Event& event : events) {
        for (size_t r = 0; r < m_rules.size(); ++r) {
            const AlertRule& rule = m_rules[r].rule;
            if (!rule.Matches(event)) {
                continue;
            }
            const bool byReason = rule.trigger == Trigger::kKillSelfStorm;
            // Events without a code share the subject -1, the same value PlanGroup puts in the key
            // and in the reason.
            const int64_t subject = byReason ? (event.hasCode ? event.code : -1) : event.issueId;
            Group& group = groups[{r, subject}];
            // A null rule marks a group that operator[] has just made, so each pair enters the
            // order once.
            if (group.rule == nullptr) {
                group.rule = &rule;
                order.push_back({r, subject});
            }
            group.events.push_back(&event);
        }
    }
    for (const auto& subject : order) {
        if (!PlanGroup(groups[subject], transaction, error)) {
            return false;
        }
    }
    // A rule looked at the batch: the workers look at the outbox now rather
    // than at their next poll.
    if (!order.empty() && m_queued) {
        // This also runs when groups were formed but none reached its threshold, and it runs
        // before Plan returns. A failed group skips it.
        m_queued();
    }
    return true;
}

bool RulePlanner::PlanGroup(const Group& group, store::AlertTransaction& transaction,
                            std::string& error)
{
    const AlertRule& rule = *group.rule;
    const model::Event& latest = *group.events.back();
    const std::string name = std::string(TriggerName(rule.trigger)) + "/" + rule.name + "/";
    const std::string issue = std::to_string(latest.issueId);
    AlertFacts facts = FactsOf(rule, latest, m_consoleUrl);
    switch (rule.trigger) {
        case Trigger::kNewIssue:
        case Trigger::kRegression: {
            store::IssueAlertState state;
            if (!transaction.IssueState(latest.issueId, state, error)) {
                return false;
            }
            facts.count = state.count;
            if (rule.trigger == Trigger::kNewIssue) {
                // Only this batch's events on it: the batch made it.
                const bool created = state.count <= static_cast<int64_t>(group.events.size());
                // Three matching events and a stored count of 3 fire; with a count of 5, two were
                // there before and nothing does. The alert names the first event of the group.
                return !created ||
                       Fire(rule, name + issue, *group.events.front(), facts, transaction, error);
            }
            // Once per resolution: the events after it share its time.
            return !state.regression ||
                   Fire(rule, name + issue + "/" + std::to_string(state.resolvedMs), latest, facts,
                        transaction, error);
        }
        case Trigger::kSpike: {
            const int64_t bucket = store::FloorTo(latest.receivedMs, kMinuteMs);
            // The current minute is one of the rule's minutes, hence the minus one: with bucket
            // 600000 and 5 minutes, since is 360000, which spans five minute starts.
            const int64_t since = bucket - (rule.minutes - 1) * kMinuteMs;
            int64_t total = 0;
            if (!transaction.CountEvents(name + issue, bucket,
                                         static_cast<int64_t>(group.events.size()), since, total,
                                         error)) {
                return false;
            }
            facts.count = total;
            // The count slides with the latest event, but the key uses fixed windows. With a
            // window of 300000 ms, times 600000 to 899999 all give 2, and 900000 gives 3.
            const int64_t window = latest.receivedMs / rule.WindowMs();
            return total < rule.events || Fire(rule, name + issue + "/" + std::to_string(window),
                                               latest, facts, transaction, error);
        }
        case Trigger::kKillSelfStorm: {
            const std::string reason = std::to_string(latest.hasCode ? latest.code : -1);
            int64_t hosts = 0;
            // Each event is recorded with its own host and time. The call overwrites hosts, so the
            // answer for the last event is the one compared with the threshold.
            for (const model::Event* event : group.events) {
                if (!transaction.CountHosts(name + reason, store::HostKeyOf(*event),
                                            event->receivedMs, event->receivedMs - rule.WindowMs(),
                                            hosts, error)) {
                    return false;
                }
            }
            facts.count = hosts;
            facts.reason = latest.hasCode ? latest.code : -1;
            const int64_t window = latest.receivedMs / rule.WindowMs();
            return hosts < rule.hosts || Fire(rule, name + reason + "/" + std::to_string(window),
                                              latest, facts, transaction, error);
        }
    }
    return true;
}

bool RulePlanner::Fire(const AlertRule& rule, const std::string& key, const model::Event& event,
                       AlertFacts facts, store::AlertTransaction& transaction, std::string& error)
{
    // PlanGroup filled the facts from the latest event, while a new issue fires with the first, so
    // the id is set again to match the outbox row.
    facts.eventId = event.id;
    store::OutboxAlert alert;
    alert.key = key;
    alert.rule = rule.name;
    alert.trigger = TriggerName(rule.trigger);
    alert.issueId = event.issueId;
    alert.eventId = event.id;
    alert.firedMs = event.receivedMs;
    alert.payload = FactsToJson(facts);
    for (const Rule& entry : m_rules) {
        // The rule is found by address, not by name, so callers must pass the reference held in
        // m_rules; a copy would match no entry and queue nothing.
        if (&entry.rule != &rule) {
            continue;
        }
        for (const std::string& channel : entry.channels) {
            alert.channel = channel;
            if (!transaction.Queue(alert, error)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace alerts
