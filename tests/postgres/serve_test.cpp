// `vexil-report serve` with its store in a PostgreSQL server the test
// starts: the database stopped while reports arrive, and two servers
// writing to one database, as a fleet behind a load balancer does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "RawHttp.h"
#include "ReceiverProcess.h"
#include "Store.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
// Shared by both sides: Envelope encrypts with it and every receiver is started with it.
const std::string kKey = "Pg#fleet";

// Builds one client report as the server receives it: a JSON record, AES-encrypted under kKey,
// written as hex into the "data" field of a version 1 envelope. The arguments are pasted in
// without JSON escaping, so they must hold no quotes or backslashes; the tests also cut the text
// back out of the stored record at the next quote.
std::string Envelope(const std::string& app, const std::string& uuid, const std::string& text)
{
    const std::string record = R"({"type":"err_log","vm_id":"","app_name":")" + app +
                               R"(","identity_ip":"10.20.30.40","error_no":7,"app_version":"7.1",)"
                               R"("logdata":")" +
                               text + R"(","uuid":")" + uuid + R"("})";
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

// Every stored event's record, newest first, all pages.
std::vector<model::Event> AllEvents(store::Store& store)
{
    std::vector<model::Event> all;
    store::EventFilter filter;
    filter.limit = 1000;
    for (int page = 0; page < 1000; ++page) {
        std::vector<model::Event> events;
        std::string error;
        EXPECT_TRUE(store.ListEvents(filter, events, error)) << error;
        if (events.empty()) {
            break;
        }
        filter.beforeId = events.back().id;
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

class PostgresServeTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use m_database.url()
    // without checking the server again.
    void SetUp() override { ASSERT_TRUE(m_database.ok()) << m_database.error(); }

    // Starts a server working in its own directory, named after it, while the database and the
    // blob directory are common to all servers of a test. An empty url means the fixture's
    // database. Gives null when the process does not start, so callers assert on the result before
    // posting.
    std::unique_ptr<ReceiverProcess> Receiver(const std::string& name, const std::string& url = "")
    {
        ReceiverOptions options;
        // The store, not the journal the receiver runs with by default.
        options.extraArgs = {"--sink",  "store",
                             "--store", url.empty() ? m_database.url() : url,
                             "--blobs", m_dir.file("blobs")};
        std::filesystem::create_directories(m_dir.file(name));
        auto receiver = std::make_unique<ReceiverProcess>(m_dir.file(name), kKey, options);
        return receiver->Start() ? std::move(receiver) : nullptr;
    }

    std::unique_ptr<store::Store> OpenDirect()
    {
        store::StoreOptions options;
        options.location = m_database.url();
        options.blobDirectory = m_dir.file("blobs");
        std::string error;
        std::unique_ptr<store::Store> store = store::OpenStore(options, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    TempDir m_dir;
    PostgresServer m_database;
};

// Reports keep coming while the database is stopped and started again: each
// is answered 200 only once it is stored, 503 while the database is away,
// and the server writes again by itself when it is back.
TEST_F(PostgresServeTest, DatabaseStoppedUnderLoadAnswers503ThenRecovers)
{
    auto receiver = Receiver("server");
    ASSERT_NE(receiver, nullptr);

    // kAcross: a post whose phase changed while it was under way, whose
    // answer may be either.
    enum class Phase { kBefore, kStopped, kStarting, kRestarted, kAcross };
    std::atomic<Phase> phase{Phase::kBefore};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::map<Phase, std::map<int, int>> statuses;  // phase -> status -> answers
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100000 && !done; ++i) {
                const std::string text = "report " + std::to_string(t) + "-" + std::to_string(i);
                const Phase sent = phase;
                const int status =
                    receiver->Post(Envelope("vexil-agent", "host-" + std::to_string(t), text));
                const Phase answered = phase;
                std::lock_guard<std::mutex> lock(mutex);
                ++statuses[sent == answered ? sent : Phase::kAcross][status];
                if (status == 200) {
                    acknowledged.insert(text);
                }
            }
        });
    }
    const auto answers = [&](Phase which, int status) {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses[which][status];
    };
    const auto waitFor = [&](const std::function<bool()>& condition) {
        for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (condition()) {
                return true;
            }
        }
        return false;
    };

    EXPECT_TRUE(waitFor([&] { return answers(Phase::kBefore, 200) >= 50; }));
    ASSERT_TRUE(m_database.Stop());
    phase = Phase::kStopped;
    EXPECT_TRUE(waitFor([&] { return answers(Phase::kStopped, 503) >= 20; }));
    // Before the start: a post answered while still "stopped" never met
    // the database up.
    phase = Phase::kStarting;
    ASSERT_TRUE(m_database.Start()) << m_database.error();
    phase = Phase::kRestarted;
    const bool recovered = waitFor([&] { return answers(Phase::kRestarted, 200) >= 50; });
    done = true;
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_TRUE(recovered) << "no report stored after the database came back";
    // While it was away: no report claimed stored, none refused otherwise.
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(statuses[Phase::kStopped][200], 0);
        for (const auto& byPhase : statuses) {
            for (const auto& byStatus : byPhase.second) {
                EXPECT_TRUE(byStatus.first == 200 || byStatus.first == 503)
                    << byStatus.second << " answers " << byStatus.first;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::printf(
            "figure: before the stop %d answered 200; while stopped %d answered 503; "
            "after the start %d answered 200, %d answered 503\n",
            statuses[Phase::kBefore][200], statuses[Phase::kStopped][503],
            statuses[Phase::kRestarted][200], statuses[Phase::kRestarted][503]);
    }
    EXPECT_EQ(receiver->Stop(), 0) << receiver->Output();

    // Every 200 is in the store, once.
    auto store = OpenDirect();
    ASSERT_NE(store, nullptr);
    std::map<std::string, int> stored;
    for (const model::Event& event : AllEvents(*store)) {
        const size_t at = event.record.find("\"logdata\":\"");
        ASSERT_NE(at, std::string::npos) << event.record;
        const size_t from = at + 11;
        ++stored[event.record.substr(from, event.record.find('"', from) - from)];
    }
    for (const std::string& text : acknowledged) {
        EXPECT_EQ(stored[text], 1) << text;
    }
    for (const auto& entry : stored) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
}

// A write held behind a lock past the store's bound (the operator's, from
// the URL) is answered 503 at the bound, not stored; once the lock is gone
// reports are stored again.
TEST_F(PostgresServeTest, AWriteHeldPastTheBoundAnswers503)
{
    auto receiver = Receiver("server", m_database.url() + "?options=-c%20lock_timeout%3D1s");
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(receiver->Post(Envelope("vexil-agent", "host-1", "before")), 200);

    std::string error;
    auto holder = store::postgres::PgConnection::Open(m_database.url(), error);
    ASSERT_NE(holder, nullptr) << error;
    // Ends itself in any case, so that a server waiting for ever fails the test.
    ASSERT_TRUE(holder->Run(
        "SET idle_in_transaction_session_timeout = '20s'; BEGIN; LOCK TABLE events IN SHARE MODE",
        error))
        << error;
    const auto start = Clock::now();
    EXPECT_EQ(receiver->Post(Envelope("vexil-agent", "host-1", "held")), 503);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    // The bound, not the store's default of 10 s.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 8.0);
    ASSERT_TRUE(holder->Run("ROLLBACK", error)) << error;
    EXPECT_EQ(receiver->Post(Envelope("vexil-agent", "host-1", "after")), 200);
    EXPECT_EQ(receiver->Stop(), 0) << receiver->Output();

    auto store = OpenDirect();
    ASSERT_NE(store, nullptr);
    std::vector<std::string> texts;
    for (const model::Event& event : AllEvents(*store)) {
        for (const char* text : {"before", "held", "after"}) {
            if (event.record.find(std::string("\"logdata\":\"") + text + "\"") !=
                std::string::npos) {
                texts.push_back(text);
            }
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"after", "before"}));
}

// Two servers, one database: every report either server acknowledged is
// counted once in its issue, and hosts once per issue however many servers
// saw them; the query command gives the same answer through either.
TEST_F(PostgresServeTest, TwoServersWriteOneDatabase)
{
    auto first = Receiver("first");
    auto second = Receiver("second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<std::string> apps = {"scanner", "updater", "watchdog"};

    std::mutex mutex;
    std::map<std::string, int> acknowledged;  // per app
    std::map<std::string, std::set<std::string>> hosts;
    int other = 0;
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string& app = apps[static_cast<size_t>(i + t) % apps.size()];
                const std::string uuid = "host-" + std::to_string((i * 7 + t) % 5);
                ReceiverProcess& target = (i + t) % 2 == 0 ? *first : *second;
                const int status = target.Post(Envelope(app, uuid, "queue stalled"));
                std::lock_guard<std::mutex> lock(mutex);
                if (status == 200) {
                    ++acknowledged[app];
                    hosts[app].insert(uuid);
                } else {
                    ++other;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(other, 0);

    auto store = OpenDirect();
    ASSERT_NE(store, nullptr);
    store::IssuePage page;
    std::string error;
    ASSERT_TRUE(store->ListIssues(store::IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.issues.size(), apps.size());
    int64_t total = 0;
    for (const store::IssueRow& issue : page.issues) {
        EXPECT_EQ(issue.count, acknowledged[issue.app]) << issue.app;
        EXPECT_EQ(issue.hosts, static_cast<int64_t>(hosts[issue.app].size())) << issue.app;
        total += issue.count;
    }
    store::StoreStats stats;
    ASSERT_TRUE(store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, total);
    EXPECT_EQ(stats.hosts, 5);

    const ProgramResult listed =
        RunProgram({VEXIL_REPORT_BIN, "issues", "--store", m_database.url(), "--blobs",
                    m_dir.file("blobs"), "--json"},
                   "");
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const std::string& app : apps) {
        EXPECT_NE(listed.out.find("\"" + app + "\""), std::string::npos) << listed.out;
    }
}

}  // namespace

namespace {

int HealthOf(const ReceiverProcess& receiver, std::string* body = nullptr)
{
    RawOptions options;
    options.wait = std::chrono::seconds(10);
    const std::string reply =
        RawRequest(receiver.port(), "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                   options)
            .reply;
    if (body != nullptr) {
        *body = BodyOf(reply);
    }
    return StatusOf(reply);
}

bool HealthBecomes(const ReceiverProcess& receiver, int status)
{
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        if (HealthOf(receiver) == status) {
            return true;
        }
    }
    return false;
}

// A balancer's probe sees the database go and come back while no report
// comes: a server out of rotation gets none, so /healthz must not wait for
// one, neither to turn 503 nor, after a failed write, to turn 200 again.
TEST_F(PostgresServeTest, HealthzFollowsTheDatabaseWithoutReports)
{
    auto receiver = Receiver("server");
    ASSERT_NE(receiver, nullptr);
    EXPECT_TRUE(HealthBecomes(*receiver, 200));
    ASSERT_TRUE(m_database.Stop());
    EXPECT_TRUE(HealthBecomes(*receiver, 503));
    std::string body;
    EXPECT_EQ(HealthOf(*receiver, &body), 503);
    EXPECT_EQ(body, "the store cannot be reached\n");
    // A write fails while it is away.
    EXPECT_EQ(receiver->Post(Envelope("vexil-agent", "host-1", "while away")), 503);
    ASSERT_TRUE(m_database.Start()) << m_database.error();
    EXPECT_TRUE(HealthBecomes(*receiver, 200)) << receiver->Output();
    EXPECT_EQ(receiver->Post(Envelope("vexil-agent", "host-1", "once back")), 200);
    EXPECT_EQ(receiver->Stop(), 0) << receiver->Output();
}

}  // namespace
