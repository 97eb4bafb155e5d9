#pragma once

// Delivers one channel's alerts from the outbox, on a thread of its own so
// that a channel that hangs holds back only itself: claims the rows due,
// sends each, marks it sent, or due again after a wait that doubles with
// each failed attempt, or given up after the last.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AlertChannel.h"
#include "Store.h"

namespace alerts {

struct DeliveryPacing {
    int64_t leaseMs = 35000;  // a claim outlives the longest attempt
    int64_t retryMs = 30000;  // the first retry's wait
    int64_t maxRetryMs = 3600000;
    int attempts = 20;
    int64_t pollMs = 500;  // a look at the outbox when nothing wakes the worker
};

// The wait before the next attempt after `attempts` failed ones.
int64_t RetryDelayMs(const DeliveryPacing& pacing, int64_t attempts);

class AlertWorker {
public:
    using Log = std::function<void(const std::string&)>;
    AlertWorker(store::Store& store, std::unique_ptr<AlertChannel> channel, DeliveryPacing pacing,
                Log log);
    ~AlertWorker();  // Stop()
    AlertWorker(const AlertWorker&) = delete;
    AlertWorker& operator=(const AlertWorker&) = delete;

    // chores: run on this worker's thread about every choresMs (the
    // windows' old buckets pruned), between deliveries.
    void Start(std::function<void()> chores = nullptr, int64_t choresMs = 0);
    // A batch queued alerts: look now.
    void Wake();
    // After the attempt under way, if any (bounded by the channel's time-out).
    void Stop();

private:
    void Run();
    // One claim's rows; false when the store did not answer.
    bool DeliverDue();
    void Finish(const store::OutboxAlert& alert, bool sent, const std::string& why);
    bool Stopping();

    store::Store& m_store;
    std::unique_ptr<AlertChannel> m_channel;
    DeliveryPacing m_pacing;
    Log m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_stopping = false;
    std::string m_lastStoreError;  // said once until it changes
    std::function<void()> m_chores;
    int64_t m_choresMs = 0;
    std::thread m_thread;
};

}  // namespace alerts
