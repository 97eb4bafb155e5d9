// The alert rules in the store's own transaction, the same for every
// backend: what each trigger queues, once per key and channel, and how the
// outbox is claimed and marked, also by two stores on one database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "AlertSettings.h"
#include "RulePlanner.h"
#include "StoreBackends.h"
#include "TempDir.h"

namespace {

using namespace store;

using namespace model;

// Event times are in milliseconds, while the rules below give their windows in minutes.
constexpr int64_t kMinute = 60 * 1000;
// 2026-12-20T00:00:00Z
constexpr int64_t kBase = 1797724800000;

// Events with the same fingerprint fall into one issue, so the tests choose issues by this
// argument and move only the time, host, kind or code that a rule looks at.
Event MakeEvent(const std::string& fingerprint, int64_t receivedMs,
                const std::string& uuid = "host-1", EventKind kind = EventKind::kError,
                int64_t code = 17)
{
    Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = kind;
    event.app = "vexil-agent";
    event.hostIp = "10.0.0.1";
    event.hostUuid = uuid;
    event.clientVersion = "7.1.0";
    event.hasCode = true;
    event.code = code;
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

// Builds the settings through the real parser, one alert_rule line for each rule. Both syslog and
// webhook are set up, so a rule without channels= queues two rows for each alert and one with
// channels=syslog queues one.
alerts::AlertSettings Settings(const std::vector<std::string>& rules)
{
    alerts::AlertSettings settings;
    std::vector<alerts::SettingLine> lines;
    for (const std::string& rule : rules) {
        lines.push_back({"alert_rule", rule, "test"});
    }
    lines.push_back({"alert_syslog", "udp://127.0.0.1:9", "test"});
    lines.push_back({"alert_webhook_url", "http://127.0.0.1:9/hook", "test"});
    std::string why;
    EXPECT_TRUE(alerts::ParseAlertSettings(lines, settings, why)) << why;
    return settings;
}

// Runs each test on a fresh store of each backend. Use installs the rules, Append stores a batch
// and lets the planner queue its alerts in the same transaction, and Rows reads back what was
// queued.
class AlertOutbox : public ::testing::TestWithParam<StoreBackend> {
protected:
    void SetUp() override
    {
        std::string reason;
        m_options = GetParam().fresh(m_dir.path(), reason);
        // An empty location means the backend cannot be used here, and reason says why. The test
        // is then skipped, with m_store still null.
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        std::string error;
        m_store = OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }
    void TearDown() override
    {
        // The store holds a bare pointer to the planner, and m_planner, declared after m_store, is
        // destroyed first; the pointer is cleared so the store does not outlive what it points to.
        // After a skipped SetUp there is no store, yet TearDown still runs.
        if (m_store != nullptr) {
            m_store->SetAlertPlanner(nullptr);
        }
    }

    void Use(const std::vector<std::string>& rules)
    {
        // The callback is the planner's wake signal for a delivery worker; here it only counts.
        m_planner = std::make_unique<alerts::RulePlanner>(Settings(rules), [this] { ++m_wakes; });
        m_store->SetAlertPlanner(m_planner.get());
    }

    // Takes the batch by value because the store writes the issue ids into the events. The last
    // event is kept in m_last, which is how the tests learn an issue's id.
    void Append(std::vector<Event> events)
    {
        std::string error;
        ASSERT_TRUE(m_store->Append(events, error)) << error;
        m_last = events.back();
    }

    // Every row, oldest first, as "trigger key channel".
    std::vector<std::string> Rows()
    {
        std::vector<OutboxAlert> alerts;
        std::string error;
        AlertFilter filter;
        filter.limit = 1000;
        EXPECT_TRUE(m_store->ListAlerts(filter, alerts, error)) << error;
        std::vector<std::string> rows;
        // ListAlerts gives the newest row first, so walking it backwards yields the order in which
        // the rows were queued.
        for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
            rows.push_back(it->key + " " + it->channel);
        }
        return rows;
    }

    TempDir m_dir;
    StoreOptions m_options;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<alerts::RulePlanner> m_planner;
    Event m_last;
    int m_wakes = 0;
};

TEST_P(AlertOutbox, NewIssueOncePerIssueOnEveryChannelOfTheRule)
{
    // Only the first rule fits the events: MakeEvent's app is vexil-agent, not someone-else, and
    // its version 7.1.0 is outside 8.*.
    Use({"fresh: new-issue", "mine: new-issue app=someone-else", "v8: new-issue version=8.*"});
    Append({MakeEvent("a", kBase), MakeEvent("a", kBase + 1), MakeEvent("b", kBase + 2)});
    // m_last is the event of issue b, the second issue made in this batch, so a's id is one lower.
    const int64_t a = m_last.issueId - 1;
    Append({MakeEvent("a", kBase + 3)});
    const std::string issueA = std::to_string(a);
    const std::string issueB = std::to_string(a + 1);
    // Two issues on two channels give four rows. The second event of a in the first batch and the
    // one in the later batch add none, because the key holds only the rule and the issue.
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "new-issue/fresh/" + issueA + " webhook",
                          "new-issue/fresh/" + issueA + " syslog",
                          "new-issue/fresh/" + issueB + " webhook",
                          "new-issue/fresh/" + issueB + " syslog",
                      }));
    // A lower bound only: how often the planner wakes the workers for several rows or batches is
    // left open.
    EXPECT_GE(m_wakes, 1);
}

TEST_P(AlertOutbox, RegressionOncePerResolution)
{
    // The key ends in the time of the resolution that was broken, so one issue can alert again
    // after it is resolved anew, but only once for each resolution.
    Use({"back: regression channels=syslog"});
    Append({MakeEvent("a", kBase)});
    const int64_t issue = m_last.issueId;
    EXPECT_TRUE(Rows().empty());
    std::string error;
    ASSERT_TRUE(m_store->SetIssueResolved(issue, true, kBase + 10, error)) << error;
    Append({MakeEvent("a", kBase + 20)});
    // The event before this batch has already reopened the issue, so these two meet an open issue
    // and queue nothing.
    Append({MakeEvent("a", kBase + 30), MakeEvent("a", kBase + 31)});
    ASSERT_TRUE(m_store->SetIssueResolved(issue, true, kBase + 40, error)) << error;
    Append({MakeEvent("a", kBase + 50)});
    // Reopened by hand: no regression.
    ASSERT_TRUE(m_store->SetIssueResolved(issue, true, kBase + 60, error)) << error;
    // Opening the issue by hand uses up the resolution of kBase + 60, so the event at kBase + 70
    // is no regression and no third key appears.
    ASSERT_TRUE(m_store->SetIssueResolved(issue, false, kBase + 61, error)) << error;
    Append({MakeEvent("a", kBase + 70)});
    const std::string prefix = "regression/back/" + std::to_string(issue) + "/";
    EXPECT_EQ(Rows(), (std::vector<std::string>{prefix + std::to_string(kBase + 10) + " syslog",
                                                prefix + std::to_string(kBase + 40) + " syslog"}));
}

TEST_P(AlertOutbox, SpikeAtTheNthEventWithinTheWindowAndOncePerWindow)
{
    // The window slides with the events, while the key holds the number of a fixed ten-minute
    // slot, which is what keeps further events of that slot from alerting again.
    Use({"burst: spike events=3 minutes=10 channels=webhook"});
    // Two, then one more eleven minutes later: never three within ten.
    Append({MakeEvent("a", kBase), MakeEvent("a", kBase + kMinute)});
    // The ten minutes before minute 12 begin at minute 2, so the events of minutes 0 and 1 are
    // both too old and this one counts alone.
    Append({MakeEvent("a", kBase + 12 * kMinute)});
    EXPECT_TRUE(Rows().empty());
    // Two more within ten minutes of that one: three in the window, in
    // separate batches; more events of the window fire nothing more.
    Append({MakeEvent("a", kBase + 13 * kMinute)});
    EXPECT_TRUE(Rows().empty());
    // Minutes 12, 13 and 14 make three, and the rule fires here. Minutes 15 and 16 also have three
    // behind them, but fall in the same slot and so give the same key.
    Append({MakeEvent("a", kBase + 14 * kMinute)});
    Append({MakeEvent("a", kBase + 15 * kMinute), MakeEvent("a", kBase + 16 * kMinute)});
    const std::string issue = std::to_string(m_last.issueId);
    // Whole division gives the slot: kBase is a multiple of ten minutes, slot 2996208, so minute
    // 14 lies in slot 2996209, as do minutes 15 and 16.
    const std::string window = std::to_string((kBase + 14 * kMinute) / (10 * kMinute));
    ASSERT_EQ(Rows(),
              (std::vector<std::string>{"spike/burst/" + issue + "/" + window + " webhook"}));
    // Another issue's events are counted apart.
    Append({MakeEvent("b", kBase + 16 * kMinute), MakeEvent("b", kBase + 16 * kMinute)});
    // Issue b has two events of its own, one short of three; if a's events were counted with them
    // there would be a second row.
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_P(AlertOutbox, KillSelfStormCountsDistinctHostsOfOneReason)
{
    Use({"storm: kill-self-storm hosts=3 minutes=5 channels=syslog"});
    // The reason travels as the event's code, and is also put into the fingerprint so that each
    // reason is an issue of its own.
    const auto killSelf = [](const std::string& host, int64_t at, int64_t reason) {
        return MakeEvent("k" + std::to_string(reason), at, host, EventKind::kKillSelf, reason);
    };
    // One host many times, two hosts of another reason, an error of reason 5's code.
    Append({killSelf("h1", kBase, 5), killSelf("h1", kBase + 1, 5), killSelf("h1", kBase + 2, 5)});
    // Reason 5 has one host so far, however often h1 reported; reason 6 now has h2 and h3. Added
    // together they would be three hosts and fire wrongly.
    Append({killSelf("h2", kBase + 3, 6), killSelf("h3", kBase + 4, 6)});
    Append({MakeEvent("e", kBase + 5, "h4", EventKind::kError, 5)});
    // This makes h1 and h2 for reason 5. The error from h4 carries code 5 too, but is not a
    // kill-self report; counting it would give the third host.
    Append({killSelf("h2", kBase + 6, 5)});
    EXPECT_TRUE(Rows().empty());
    // A third host after the window of the first: still two.
    Append({killSelf("h5", kBase + 6 * kMinute, 5)});
    // At minute 6 the reports of h1 and h2 for reason 5 are more than five minutes old, so h5 does
    // not complete a storm with them.
    EXPECT_TRUE(Rows().empty());
    Append(
        {killSelf("h1", kBase + 6 * kMinute + 1, 5), killSelf("h3", kBase + 6 * kMinute + 2, 5)});
    // h5, h1 and h3 now lie within two milliseconds of each other, and h3's report completes the
    // storm. Its time falls in the second five-minute slot after kBase, which is the window in the
    // key; the 5 before it is the reason, not an issue id.
    const std::string window = std::to_string((kBase + 6 * kMinute + 2) / (5 * kMinute));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"kill-self-storm/storm/5/" + window + " syslog"}));
}

TEST_P(AlertOutbox, ARefusedBatchQueuesNothing)
{
    Use({"fresh: new-issue"});
    // A planner that fails fails the batch, and its rows go with it.
    class Failing : public AlertPlanner {
    public:
        explicit Failing(AlertPlanner& inner) : m_inner(inner) {}
        bool Plan(const std::vector<Event>& events, AlertTransaction& transaction,
                  std::string& error) override
        {
            // The real planner runs first, so its rows are already in the transaction when the
            // failure is reported. A planner that failed without queueing would not show whether
            // those rows are rolled back.
            m_inner.Plan(events, transaction, error);
            error = "refused after queueing";
            return false;
        }

    private:
        AlertPlanner& m_inner;
    } failing(*m_planner);
    m_store->SetAlertPlanner(&failing);
    std::vector<Event> batch{MakeEvent("a", kBase)};
    std::string error;
    EXPECT_FALSE(m_store->Append(batch, error));
    // The failing planner is local to this test, so the store is given the real one again before
    // the local goes out of scope.
    m_store->SetAlertPlanner(m_planner.get());
    EXPECT_TRUE(Rows().empty());
    IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(IssueFilter(), page, error)) << error;
    // The batch is refused as a whole: neither the event's issue nor its alert rows remain.
    EXPECT_EQ(page.total, 0);
}

TEST_P(AlertOutbox, ClaimsAreExclusiveUntilTheyLapseAndMarksAreFinal)
{
    Use({"fresh: new-issue channels=webhook"});
    Append({MakeEvent("a", kBase), MakeEvent("b", kBase + 1)});
    std::string error;
    std::vector<OutboxAlert> first, second;
    // The numbers are the present time, how long a claim holds in milliseconds, and the most rows
    // to take. This claim is made at kBase + 10 for 1000 ms and so lapses at kBase + 1010.
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 10, 1000, 1, first, error)) << error;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].attempts, 1);
    EXPECT_EQ(first[0].status, "sending");
    // Another channel's worker sees none; this one's sees only the other row.
    ASSERT_TRUE(m_store->ClaimAlerts("syslog", kBase + 10, 1000, 8, second, error)) << error;
    EXPECT_TRUE(second.empty());
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 10, 1000, 8, second, error)) << error;
    ASSERT_EQ(second.size(), 1u);
    // With room for eight, the claim still returns one row, because the other is held by the first
    // claim. Both claims were made at the same time and so lapse together.
    EXPECT_NE(second[0].id, first[0].id);
    // The first claim lapses: due again, a second attempt.
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 1010, 1000, 8, first, error)) << error;
    // Taken exactly at kBase + 1010: a claim is free again at the moment it lapses, not one
    // millisecond later, so both rows come back.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].attempts, 2);
    // Retried later, then sent; sent is final.
    ASSERT_TRUE(
        m_store->FinishAlert(first[0].id, false, kBase + 1020, kBase + 5000, "answered 503", error))
        << error;
    // A row marked as sent needs no next time. For a failed one, a next time such as kBase + 5000
    // above asks for a retry, and 0 gives the alert up.
    ASSERT_TRUE(m_store->FinishAlert(first[1].id, true, kBase + 1021, 0, "", error)) << error;
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 4000, 1000, 8, second, error)) << error;
    // At kBase + 4000 one row is sent and the other waits for kBase + 5000, so nothing is due.
    EXPECT_TRUE(second.empty());
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 5000, 1000, 8, second, error)) << error;
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_EQ(second[0].lastError, "answered 503");
    // No next time is given here, so the row ends as failed. The claim that follows, far in the
    // future, shows that neither final state becomes due again.
    ASSERT_TRUE(m_store->FinishAlert(second[0].id, false, kBase + 5001, 0, "gave up", error));
    ASSERT_TRUE(m_store->ClaimAlerts("webhook", kBase + 999999999, 1000, 8, second, error));
    EXPECT_TRUE(second.empty());
    AlertFilter filter;
    std::vector<OutboxAlert> rows;
    ASSERT_TRUE(m_store->ListAlerts(filter, rows, error)) << error;
    // A multiset, because the order of the rows does not matter here but a status appearing twice
    // would.
    std::multiset<std::string> statuses;
    for (const OutboxAlert& row : rows) {
        statuses.insert(row.status);
    }
    EXPECT_EQ(statuses, (std::multiset<std::string>{"failed", "sent"}));
}

TEST_P(AlertOutbox, TwoStoresOnOneDatabaseNeverClaimTheSameRow)
{
    Use({"fresh: new-issue channels=webhook"});
    std::vector<Event> batch;
    // Two hundred fingerprints make two hundred issues, and with one channel exactly as many rows
    // to share out.
    for (int i = 0; i < 200; ++i) {
        batch.push_back(MakeEvent("f" + std::to_string(i), kBase + i));
    }
    Append(batch);
    std::string error;
    // Opened on the same location, so the two stores share only the database and nothing in memory
    // can keep their claims apart.
    std::unique_ptr<Store> other = OpenStore(m_options, error);
    ASSERT_NE(other, nullptr) << error;
    std::vector<int64_t> claimedA, claimedB;
    const auto drain = [](Store& store, std::vector<int64_t>& claimed) {
        // The rounds are bounded so that a store that keeps failing cannot hang the test. At three
        // rows a round, 67 rounds empty the outbox, which leaves plenty for claims that fail and
        // are tried again.
        for (int round = 0; round < 400; ++round) {
            std::vector<OutboxAlert> rows;
            std::string failure;
            // Both threads claim at the same fixed time for ten minutes, so no claim lapses during
            // the test and an id seen twice is a true double claim.
            if (!store.ClaimAlerts("webhook", kBase + 100000, 600000, 3, rows, failure)) {
                continue;
            }
            if (rows.empty()) {
                return;
            }
            for (const OutboxAlert& row : rows) {
                claimed.push_back(row.id);
            }
        }
    };
    std::thread a([&] { drain(*m_store, claimedA); });
    std::thread b([&] { drain(*other, claimedB); });
    a.join();
    b.join();
    std::vector<int64_t> all = claimedA;
    all.insert(all.end(), claimedB.begin(), claimedB.end());
    // Sorting brings equal ids side by side for adjacent_find. The count after it catches the
    // opposite error, a row that neither store was given.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a row claimed twice";
    EXPECT_EQ(all.size(), 200u);
}

// Pruning takes the alerts sent or given up with the events' retention, but
// never one still to deliver, nor one whose key may still hold a rule's
// window shut (a week); a store that keeps everything keeps them too.
TEST_P(AlertOutbox, PruningTakesFinishedAlertsPastRetentionAndKeepsTheRest)
{
    constexpr int64_t kDay = 24 * 60 * kMinute;
    const int64_t now = kBase + 30 * kDay;
    struct Case {
        int retainDays;
        std::set<std::string> kept;
    };
    // With one day kept, "recent" is two days old and past retention, yet stays because it is
    // younger than a week. With 0 nothing is pruned.
    const Case cases[] = {
        {1, {"pending", "recent"}},
        {0, {"sent", "given up", "pending", "recent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("retain_days " + std::to_string(c.retainDays));
        // A store of the case's own.
        m_store->SetAlertPlanner(nullptr);
        // The planner is taken from the old store before that store closes. The next one opens in
        // a directory of its own, so rows of one case cannot show up in the other.
        m_store.reset();
        std::string reason, error;
        const std::string work = m_dir.file("prune-" + std::to_string(c.retainDays));
        std::filesystem::create_directories(work);
        m_options = GetParam().fresh(work, reason);
        ASSERT_FALSE(m_options.location.empty()) << reason;
        m_store = OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
        Use({"fresh: new-issue channels=webhook"});
        // Each name is also a fingerprint, so each event has its own issue, and the issue id leads
        // from an alert row back to its name.
        std::map<int64_t, std::string> names;
        const std::pair<std::string, int64_t> fired[] = {{"sent", kBase},
                                                         {"given up", kBase + 1},
                                                         {"pending", kBase + 2},
                                                         {"recent", now - 2 * kDay}};
        for (const auto& [name, at] : fired) {
            Append({MakeEvent(name, at)});
            names[m_last.issueId] = name;
        }
        std::vector<OutboxAlert> claimed;
        ASSERT_TRUE(m_store->ClaimAlerts("webhook", now, 60000, 8, claimed, error)) << error;
        ASSERT_EQ(claimed.size(), 4u);
        for (const OutboxAlert& alert : claimed) {
            const std::string& name = names[alert.issueId];
            // "pending" stays claimed but unfinished, so it still has to be delivered; the other
            // three are finished.
            if (name != "pending") {
                // All are finished at the same time, now, so "sent" and "recent" differ only in
                // when they fired, and pruning has to go by that.
                ASSERT_TRUE(m_store->FinishAlert(alert.id, name != "given up", now, 0,
                                                 name == "given up" ? "gave up" : "", error))
                    << error;
            }
        }
        PrunePolicy policy;
        policy.retainDays = c.retainDays;
        PruneResult result;
        ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
        std::vector<OutboxAlert> rows;
        ASSERT_TRUE(m_store->ListAlerts(AlertFilter(), rows, error)) << error;
        std::set<std::string> kept;
        for (const OutboxAlert& row : rows) {
            kept.insert(names[row.issueId]);
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// A store of the schema before alerts: the migration adds their tables and
// keeps what was stored.
TEST(AlertSchema, AStoreOfTheVersionBeforeAlertsIsMigrated)
{
    TempDir dir;
    StoreOptions options;
    options.location = dir.file("store");
    std::string error;
    {
        // The store is closed at the end of this block, before the database file is changed by
        // hand.
        std::unique_ptr<Store> store = OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<Event> batch{MakeEvent("old", kBase)};
        ASSERT_TRUE(store->Append(batch, error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("store/reports.db").c_str(), &db), SQLITE_OK);
    // Turns the new database back into one of schema version 1 by removing the later tables and
    // columns and setting the version. What a later migration adds has to be removed here too, or
    // that migration would meet its own work already done.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE alert_windows; DROP TABLE alert_window_hosts; "
                           "DROP TABLE alert_outbox; DROP TABLE users; DROP TABLE api_tokens; "
                           "DROP TABLE audit_log; DROP TABLE issue_history; "
                           "DROP TABLE issue_merges; DROP TABLE event_splits; "
                           "ALTER TABLE issues DROP COLUMN resolved_version; "
                           "ALTER TABLE issues DROP COLUMN regressed_version; "
                           "ALTER TABLE issues DROP COLUMN until_ms; "
                           "ALTER TABLE issues DROP COLUMN until_count; "
                           "ALTER TABLE issues DROP COLUMN assignee; "
                           "UPDATE schema_version SET version = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    std::unique_ptr<Store> store = OpenStore(options, error);
    ASSERT_NE(store, nullptr) << error;
    StoreStats stats;
    ASSERT_TRUE(store->Stats(stats, error)) << error;
    // The event stored before the change is still counted after the migration.
    EXPECT_EQ(stats.events, 1);
    alerts::RulePlanner planner(Settings({"fresh: new-issue channels=syslog"}), nullptr);
    store->SetAlertPlanner(&planner);
    std::vector<Event> batch{MakeEvent("new", kBase + 1)};
    ASSERT_TRUE(store->Append(batch, error)) << error;
    store->SetAlertPlanner(nullptr);
    std::vector<OutboxAlert> rows;
    ASSERT_TRUE(store->ListAlerts(AlertFilter(), rows, error)) << error;
    // Only the new event queues a row; migrating does not raise alerts for issues already stored.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "new-issue/fresh/" + std::to_string(batch[0].issueId));
}

// The backend's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, AlertOutbox, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& param) {
                             return param.param.name;
                         });

}  // namespace
