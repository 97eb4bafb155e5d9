// The delivery worker on its own thread against a real store: each alert
// delivered once, retried after a refusal, given up after the last attempt,
// and stopped while the store still holds work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "AlertSettings.h"
#include "AlertWorker.h"
#include "RulePlanner.h"
#include "StoreBackends.h"
#include "TempDir.h"

namespace {

using namespace store;

// 2026-12-20T00:00:00Z
constexpr int64_t kBase = 1797724800000;
// Prepare queues this many alerts, and the test expects the same number of rows and of delivered
// ids, so both sides follow a change here.
constexpr int kAlerts = 12;

model::Event MakeEvent(const std::string& fingerprint, int64_t receivedMs)
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = model::EventKind::kError;
    event.app = "vexil-agent";
    event.hostIp = "10.0.0.1";
    event.hostUuid = "host-1";
    event.clientVersion = "7.1.0";
    event.hasCode = true;
    event.code = 17;
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

// A webhook that refuses the first `refusals` attempts of each alert.
class CountingChannel : public alerts::AlertChannel {
public:
    explicit CountingChannel(int refusals) : m_refusals(refusals) {}
    const char* name() const override { return "webhook"; }
    bool Deliver(const OutboxAlert& alert, const alerts::AlertFacts&, std::string& why) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Attempts are counted per alert id, so refusals of one alert do not use up those of
        // another. With m_refusals at 2, calls 1 and 2 for an id are refused and call 3 is taken.
        if (++m_attempts[alert.id] <= m_refusals) {
            why = "answered 503";
            return false;
        }
        // Counted up rather than set to 1, so a second delivery of the same alert shows as 2 and
        // fails the test.
        ++m_delivered[alert.id];
        return true;
    }
    // Hands out a copy made under the lock, so the caller can walk it without sharing the map with
    // the worker's thread.
    std::map<int64_t, int> Delivered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }

private:
    const int m_refusals;
    std::mutex m_mutex;
    std::map<int64_t, int> m_attempts;
    std::map<int64_t, int> m_delivered;
};

class AlertWorkerTest : public ::testing::TestWithParam<StoreBackend> {
protected:
    // A store of its own under dir with kAlerts new-issue alerts queued.
    void Prepare(const std::string& dir)
    {
        std::filesystem::create_directories(dir);
        std::string reason;
        m_options = GetParam().fresh(dir, reason);
        // An empty location means this backend cannot be used here, and reason says why. The skip
        // returns from Prepare only, so m_store stays null and the test body has to check it.
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        std::string error;
        m_store = OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
        alerts::AlertSettings settings;
        std::string why;
        ASSERT_TRUE(
            alerts::ParseAlertSettings({{"alert_rule", "fresh: new-issue", "test"},
                                        {"alert_webhook_url", "http://127.0.0.1:9/hook", "test"}},
                                       settings, why))
            << why;
        m_planner = std::make_unique<alerts::RulePlanner>(settings, nullptr);
        m_store->SetAlertPlanner(m_planner.get());
        std::vector<model::Event> batch;
        for (int i = 0; i < kAlerts; ++i) {
            // Each event has its own fingerprint, f0 to f11, so each opens an issue of its own and
            // matches the new-issue rule once.
            batch.push_back(MakeEvent("f" + std::to_string(i), kBase + i));
        }
        ASSERT_TRUE(m_store->Append(batch, error)) << error;
        // The store was given a bare pointer to m_planner. Taking it back limits planning to this
        // one batch and leaves the store no pointer to a planner that is destroyed before it.
        m_store->SetAlertPlanner(nullptr);
    }

    // The rows' statuses once none is left to deliver, within a bounded
    // number of looks.
    std::multiset<std::string> SettledStatuses()
    {
        std::multiset<std::string> statuses;
        // With 10 ms of sleep after each look, 3000 looks give the worker about 30 seconds before
        // the test reports a failure.
        for (int look = 0; look < 3000; ++look) {
            std::vector<OutboxAlert> rows;
            std::string error;
            AlertFilter filter;
            filter.limit = 1000;
            EXPECT_TRUE(m_store->ListAlerts(filter, rows, error)) << error;
            statuses.clear();
            for (const OutboxAlert& row : rows) {
                statuses.insert(row.status);
            }
            // Both states count as unfinished: a row may be waiting for its next attempt or be in
            // the middle of one. An empty outbox would pass here too, and the caller's comparison
            // with kAlerts statuses catches that.
            if (statuses.count("pending") == 0 && statuses.count("sending") == 0) {
                return statuses;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the worker did not settle the outbox";
        return statuses;
    }

    // Members are destroyed in reverse order, so the directory goes last, after the store that was
    // opened inside it.
    TempDir m_dir;
    StoreOptions m_options;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<alerts::RulePlanner> m_planner;
};

TEST_P(AlertWorkerTest, DeliversEachAlertOnceRetriesRefusalsAndGivesUpAfterTheLastAttempt)
{
    struct Case {
        const char* what;
        int refusals;
        int attempts;
        const char* status;
        int deliveredEach;
    };
    // In the second case attempts 1 and 2 are refused and the third succeeds, within the 4
    // allowed. In the last case all 3 allowed attempts fall among the 5 refusals, so the alert
    // fails with no delivery.
    const Case cases[] = {
        {"a channel that takes every alert", 0, 3, "sent", 1},
        {"a channel that refuses twice, then takes it", 2, 4, "sent", 1},
        {"a channel that refuses more often than the attempts", 5, 3, "failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index: case-0, case-1, case-2. Each case thus starts with an empty outbox.
        Prepare(m_dir.file("case-" + std::to_string(&c - cases)));
        if (m_store == nullptr) {
            return;
        }
        alerts::DeliveryPacing pacing;
        // Waits of a few milliseconds keep the retries well inside the time SettledStatuses
        // allows.
        pacing.retryMs = 1;
        pacing.maxRetryMs = 4;
        pacing.pollMs = 5;
        pacing.attempts = c.attempts;
        auto channel = std::make_unique<CountingChannel>(c.refusals);
        // Taken before the move, which empties channel. The worker owns the object afterwards, so
        // this reference is good only while the worker exists.
        CountingChannel& counted = *channel;
        std::vector<std::string> logged;
        std::mutex logMutex;
        alerts::AlertWorker worker(*m_store, std::move(channel), pacing,
                                   [&](const std::string& line) {
                                       std::lock_guard<std::mutex> lock(logMutex);
                                       logged.push_back(line);
                                   });
        worker.Start();
        worker.Wake();
        const std::multiset<std::string> statuses = SettledStatuses();
        worker.Stop();
        std::multiset<std::string> expected;
        for (int i = 0; i < kAlerts; ++i) {
            expected.insert(c.status);
        }
        EXPECT_EQ(statuses, expected);
        const std::map<int64_t, int> delivered = counted.Delivered();
        // An id enters the map only on a successful delivery, so the case that gives up must leave
        // it empty, and the loop below then has nothing to check.
        EXPECT_EQ(delivered.size(), c.deliveredEach ? static_cast<size_t>(kAlerts) : 0u);
        for (const auto& [id, times] : delivered) {
            EXPECT_EQ(times, c.deliveredEach) << "alert " << id;
        }
        // Leaves m_store null for the next round, so the check after Prepare cannot mistake this
        // case's store for a new one.
        m_store.reset();
    }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, AlertWorkerTest, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& param) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique and made of letters, digits and underscores.
                             return param.param.name;
                         });
