#pragma once

// The rules run over each stored batch, inside its transaction: which
// alerts it fires, queued in the outbox once per rule, subject and window.

#include <functional>
#include <string>
#include <vector>

#include "AlertFacts.h"
#include "AlertOutbox.h"
#include "AlertSettings.h"

namespace alerts {

class RulePlanner : public store::AlertPlanner {
public:
    // queued: called (inside the transaction) when a batch queued alerts,
    // to wake the workers; may be empty.
    RulePlanner(const AlertSettings& settings, std::function<void()> queued);

    bool Plan(const std::vector<model::Event>& events, store::AlertTransaction& transaction,
              std::string& error) override;

private:
    // The rule's events of one subject (an issue, or a kill-self reason).
    struct Group {
        const AlertRule* rule = nullptr;
        std::vector<const model::Event*> events;
    };
    bool PlanGroup(const Group& group, store::AlertTransaction& transaction, std::string& error);
    bool Fire(const AlertRule& rule, const std::string& key, const model::Event& event,
              AlertFacts facts, store::AlertTransaction& transaction, std::string& error);

    struct Rule {
        AlertRule rule;
        std::vector<std::string> channels;
    };
    std::vector<Rule> m_rules;
    std::string m_consoleUrl;
    std::function<void()> m_queued;
};

}  // namespace alerts
