#pragma once

// Alerts over a store: the rules run in each batch's transaction, and a
// worker per configured channel delivers what they queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AlertSettings.h"
#include "AlertWorker.h"
#include "RulePlanner.h"
#include "Store.h"

namespace alerts {

class AlertService {
public:
    using Log = std::function<void(const std::string&)>;
    // Installs the rules in the store; nothing is sent before Start().
    AlertService(store::Store& store, const AlertSettings& settings, Log log);
    // Stops the workers and takes the rules out of the store: no batch may
    // be written meanwhile (the store's writer has stopped).
    ~AlertService();
    AlertService(const AlertService&) = delete;
    AlertService& operator=(const AlertService&) = delete;

    void Start();
    // "3 rules, to mail, webhook", for the operator's first lines.
    std::string Description() const;

private:
    void Wake();
    void PruneWindows();

    store::Store& m_store;
    Log m_log;
    std::vector<std::unique_ptr<AlertWorker>> m_workers;
    std::unique_ptr<RulePlanner> m_planner;
    std::vector<std::string> m_channels;
    size_t m_rules = 0;
};

}  // namespace alerts
