/*
 * Connects the store's alerts to the channels that deliver them. The constructor makes one worker
 * for each configured channel and gives the store a planner, whose callback wakes all the workers.
 * Start sets them going and lends the first one the hourly pruning; the destructor undoes this in
 * reverse, planner first.
 */
#include "AlertService.h"

#include <chrono>

#include "MailChannel.h"
#include "SyslogChannel.h"
#include "WebhookChannel.h"

namespace alerts {

namespace {

std::unique_ptr<AlertChannel> MakeChannel(const std::string& name, const AlertSettings& settings)
{
    if (name == "mail") {
        return std::make_unique<MailChannel>(settings.mail, settings.timeoutSeconds);
    }
    if (name == "webhook") {
        return std::make_unique<WebhookChannel>(settings.webhook, settings.timeoutSeconds);
    }
    // Any other name ends up as syslog, so a new channel in the constructor's list needs a branch
    // here.
    return std::make_unique<SyslogChannel>(settings.syslog, settings.timeoutSeconds);
}

}  // namespace

AlertService::AlertService(store::Store& store, const AlertSettings& settings, Log log)
    : m_store(store), m_log(std::move(log)), m_rules(settings.rules.size())
{
    // All workers share this pacing. A 10 second time-out gives a lease of 35 seconds.
    DeliveryPacing pacing;
    // A claim outlives an attempt's every wait (connect, then the rest).
    pacing.leaseMs = 3000LL * settings.timeoutSeconds + 5000;
    pacing.retryMs = 1000LL * settings.retrySeconds;
    pacing.attempts = settings.attempts;
    for (const char* channel : {"mail", "webhook", "syslog"}) {
        if (!settings.Configured(channel)) {
            continue;
        }
        m_channels.push_back(channel);
        // The workers get m_log, as the log parameter was already moved from.
        m_workers.push_back(
            std::make_unique<AlertWorker>(store, MakeChannel(channel, settings), pacing, m_log));
    }
    // Made after the workers, so that a wake-up from the store finds them all in place.
    m_planner = std::make_unique<RulePlanner>(settings, [this] { Wake(); });
    m_store.SetAlertPlanner(m_planner.get());
}

AlertService::~AlertService()
{
    // The store must let go of the planner before the workers stop and the planner is destroyed,
    // or it would keep a dangling pointer.
    m_store.SetAlertPlanner(nullptr);
    for (auto& worker : m_workers) {
        worker->Stop();
    }
}

void AlertService::Start()
{
    // The first worker keeps the windows small, hourly.
    constexpr int64_t kChoresMs = 3600 * 1000;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        // Without a configured channel there is no worker, and so no pruning either.
        if (i == 0) {
            m_workers[i]->Start([this] { PruneWindows(); }, kChoresMs);
        } else {
            m_workers[i]->Start();
        }
    }
}

void AlertService::Wake()
{
    for (auto& worker : m_workers) {
        worker->Wake();
    }
}

void AlertService::PruneWindows()
{
    // Buckets and hosts older than the longest window a rule may have.
    constexpr int64_t kKeepMs = 8LL * 24 * 3600 * 1000;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string error;
    // A failure is only logged; the next hourly run covers the same rows with a later limit.
    if (!m_store.PruneAlertWindows(now - kKeepMs, error)) {
        m_log("alerts: cannot prune the alert windows: " + error);
    }
}

std::string AlertService::Description() const
{
    std::string channels;
    for (const std::string& channel : m_channels) {
        channels += (channels.empty() ? "" : ", ") + channel;
    }
    return std::to_string(m_rules) + (m_rules == 1 ? " rule" : " rules") + ", to " + channels;
}

}  // namespace alerts
