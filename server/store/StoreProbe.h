#pragma once

// Whether the store answers, asked in the background for /healthz.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MetricsRegistry.h"
#include "Store.h"

namespace store {

// Asks the store (Store::Ping) every interval on a thread of its own, so
// that a health check answers at once from what it last heard: a balancer
// then takes a server whose database is out of reach out of its rotation
// even while no report comes, and back once it answers again. A ping still
// unanswered after the patience counts as a failure.
class StoreProbe {
public:
    // Told of each ping on the probe's thread: whether the store answered,
    // whether that changed since the last ping, and the store's words when
    // it did not answer.
    using Heard = std::function<void(bool answers, bool changed, const std::string& error)>;

    StoreProbe(Store& store, std::chrono::milliseconds interval, std::chrono::milliseconds patience,
               Heard heard);
    ~StoreProbe();
    StoreProbe(const StoreProbe&) = delete;
    StoreProbe& operator=(const StoreProbe&) = delete;

    // False, with a short plain reason, while the store does not answer.
    bool Answers(std::string& why) const;

    // Answers on /healthz, while the probe lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    void Loop();
    static int64_t SteadyMs();

    Store& m_store;
    const std::chrono::milliseconds m_interval;
    const std::chrono::milliseconds m_patience;
    const Heard m_heard;
    std::atomic<bool> m_answering{true};
    std::atomic<int64_t> m_askedAtMs{0};  // a ping in flight since; 0: none
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

}  // namespace store
