/*
 * Runs one channel's delivery loop on its own thread. Run does the chores when due, lets
 * DeliverDue claim and send a few rows, and then waits for Wake, Stop or the poll interval; Finish
 * records each outcome in the store. The mutex guards only m_woken and m_stopping, and is not held
 * while the store or the channel works.
 */
#include "AlertWorker.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "AlertText.h"

namespace alerts {

namespace {

constexpr int kClaimRows = 8;
constexpr size_t kMaxError = 300;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// With the default pacing one failure waits 30 s, two 60 s, seven 1920 s; the eighth would give
// 3840 s and is cut to 3600 s. The loop ends once the cap is reached, so a large count cannot
// overflow the delay.
int64_t RetryDelayMs(const DeliveryPacing& pacing, int64_t attempts)
{
    int64_t delay = pacing.retryMs;
    for (int64_t i = 1; i < attempts && delay < pacing.maxRetryMs; ++i) {
        delay *= 2;
    }
    return std::min(delay, pacing.maxRetryMs);
}

AlertWorker::AlertWorker(store::Store& store, std::unique_ptr<AlertChannel> channel,
                         DeliveryPacing pacing, Log log)
    : m_store(store), m_channel(std::move(channel)), m_pacing(pacing), m_log(std::move(log))
{
}

AlertWorker::~AlertWorker()
{
    Stop();
}

void AlertWorker::Start(std::function<void()> chores, int64_t choresMs)
{
    // The chores are set before the thread exists, so Run reads them without a lock. Call once:
    // assigning over a running std::thread terminates the process.
    m_chores = std::move(chores);
    m_choresMs = choresMs;
    m_thread = std::thread([this] { Run(); });
}

void AlertWorker::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

void AlertWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Lets Stop be called again, as the destructor does, or without any Start.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool AlertWorker::Stopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void AlertWorker::Run()
{
    // Due at once, so the first pass runs the chores. The steady clock keeps their pace when the
    // system time is changed.
    auto choresDue = std::chrono::steady_clock::now();
    for (;;) {
        if (m_chores && std::chrono::steady_clock::now() >= choresDue) {
            m_chores();
            choresDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_choresMs);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared before the store is asked: a Wake that comes during DeliverDue stays set and
            // ends the wait below at once. Clearing it afterwards would lose that Wake until the
            // next poll.
            m_woken = false;
        }
        bool more = DeliverDue();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        // After a full claim more rows may be due, so the loop goes round again without waiting.
        if (!more) {
            m_wake.wait_for(lock, std::chrono::milliseconds(m_pacing.pollMs),
                            [this] { return m_stopping || m_woken; });
        }
        if (m_stopping) {
            return;
        }
    }
}

bool AlertWorker::DeliverDue()
{
    std::vector<store::OutboxAlert> due;
    std::string error;
    if (!m_store.ClaimAlerts(m_channel->name(), NowMs(), m_pacing.leaseMs, kClaimRows, due,
                             error)) {
        // The worker asks again every poll, so the same error is logged once, until it changes or
        // a claim succeeds.
        if (error != m_lastStoreError) {
            m_log(std::string("alerts: cannot claim ") + m_channel->name() + " alerts: " + error);
            m_lastStoreError = error;
        }
        return false;
    }
    m_lastStoreError.clear();
    for (const store::OutboxAlert& alert : due) {
        if (Stopping()) {
            // Claimed and not tried: due again once the claim lapses.
            return false;
        }
        AlertFacts facts;
        if (!FactsFromJson(alert.payload, facts)) {
            // Counts as a failed attempt like any other, so the row is retried until its attempts
            // run out, and the rows after it still go.
            Finish(alert, false, "the outbox row holds no alert");
            continue;
        }
        std::string why;
        const bool sent = m_channel->Deliver(alert, facts, why);
        Finish(alert, sent, AlertLine(why, kMaxError));
    }
    return due.size() == static_cast<size_t>(kClaimRows);
}

void AlertWorker::Finish(const store::OutboxAlert& alert, bool sent, const std::string& why)
{
    const int64_t now = NowMs();
    // With 20 attempts allowed, a failure with the row's count at 20 is the last. The store then
    // gets 0 as the retry time, as it does for a sent alert.
    const bool giveUp = !sent && alert.attempts >= m_pacing.attempts;
    const int64_t retry = sent || giveUp ? 0 : now + RetryDelayMs(m_pacing, alert.attempts);
    std::string error;
    if (!m_store.FinishAlert(alert.id, sent, now, retry, why, error)) {
        // The claim lapses and the row is due again: sent twice at worst.
        m_log("alerts: cannot mark alert " + std::to_string(alert.id) + ": " + error);
        return;
    }
    if (!sent) {
        m_log("alerts: " + std::string(m_channel->name()) + " alert " + std::to_string(alert.id) +
              (giveUp ? " given up after " + std::to_string(alert.attempts) + " attempts: "
                      : " not delivered, tried again later: ") +
              why);
    }
}

}  // namespace alerts
