// kill -9 of a serving `vexil-report serve` at random moments under load,
// twenty times on one store: every report answered 200 is in the store
// exactly once afterwards (a core dump with its content), no report is
// there twice, and the database passes its integrity check.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "BlobStore.h"
#include "SqliteStore.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

constexpr char kKey[] = "crash-k1";
constexpr int kRounds = 20;
constexpr int kClients = 8;

// Shared by the client threads of a round and kept across rounds. Both containers are written
// under the mutex; the checks at the end read them without it, once the clients are joined.
struct Acknowledged {
    std::mutex mutex;
    std::set<std::string> markers;
    std::map<std::string, std::string> dumps;  // marker -> content
};

// The marker a kept record holds: "crash-test r<round> c<client> n<seq>".
std::string MarkerIn(const std::string& record)
{
    // The prefix is 12 characters long, so the search for the end starts at the round number. In
    // "vexil-agent_b1_g2_crash-test r3 c1 n13.core" the dot ends the marker and "crash-test r3 c1
    // n13" is returned. Markers must therefore never contain a quote, a dot or an underscore.
    const size_t at = record.find("crash-test r");
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t end = record.find_first_of("\"._", at + 12);
    return record.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Each round starts the server on the same directory, loads it from eight clients, kills it and
// joins the clients. Markers answered with 200 pile up over the rounds and are compared with the
// database only after the last kill, so a loss in an early round still shows.
TEST(StoreCrash, EveryAcknowledgedReportSurvivesKillNineExactlyOnce)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    Acknowledged acknowledged;
    // The fixed seed repeats the same series of delays in each run; thread timing still varies.
    std::mt19937 random(20261224);
    int64_t posted = 0;

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(server.Start()) << server.Output();
        std::atomic<bool> stop{false};
        std::atomic<int64_t> answers{0};
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, client] {
                Connection connection(server.port());
                // Bounded: a round lasts well under a second of posting.
                for (int seq = 0; seq < 100000 && !stop; ++seq) {
                    const std::string marker = "crash-test r" + std::to_string(round) + " c" +
                                               std::to_string(client) + " n" + std::to_string(seq);
                    // One report in ten is a dump: seq 3, 13, 23 and so on.
                    const bool dump = seq % 10 == 3;
                    // The marker makes each dump's content unique, so a blob attached to the wrong
                    // event fails the comparison at the end.
                    const std::string content = "core of " + marker + std::string(4096, 'x');
                    const std::string record =
                        dump ? FileRecord("vexil-agent_b1_g2_" + marker + ".core", content)
                             : ErrorRecord("disk full on /var/" + marker);
                    const int status = connection.Post(Envelope(record, kKey), 30);
                    // The report in flight at the kill has no answer. It may or may not be stored,
                    // so it is not recorded as acknowledged.
                    if (status == -1) {
                        return;  // the server is gone
                    }
                    ++answers;
                    if (status == 200) {
                        std::lock_guard<std::mutex> lock(acknowledged.mutex);
                        acknowledged.markers.insert(marker);
                        if (dump) {
                            acknowledged.dumps[marker] = content;
                        }
                    }
                }
            });
        }
        // Some load first, then a random moment.
        for (int i = 0; i < 500 && answers < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        // The kill comes before the stop flag, so that it hits a server that clients are still
        // posting to.
        EXPECT_EQ(server.Stop(SIGKILL), -1);
        stop = true;
        for (std::thread& thread : clients) {
            // The threads hold references to this round's locals, so they must end before the
            // round does.
            thread.join();
        }
        posted += answers;
    }
    // Requires more than 200 acknowledged reports; with too few, the checks below would prove
    // little.
    ASSERT_GT(acknowledged.markers.size(), static_cast<size_t>(kRounds * 10));

    std::string error;
    std::unique_ptr<store::sqlite::SqliteStore> store = store::sqlite::SqliteStore::Open(
        server.outDir() + "/reports.db", server.outDir() + "/blobs", error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->IntegrityCheck(), "ok");

    std::map<std::string, int> found;
    std::map<std::string, model::Event> events;
    store::EventFilter filter;
    filter.limit = 1000;
    for (int page = 0; page < 10000; ++page) {
        std::vector<model::Event> batch;
        ASSERT_TRUE(store->ListEvents(filter, batch, error)) << error;
        if (batch.empty()) {
            break;
        }
        for (model::Event& event : batch) {
            const std::string marker = MarkerIn(event.record);
            // Records without a marker share the empty key, so two of them would also fail the
            // count below.
            ++found[marker];
            events[marker] = event;
        }
        // The next page continues below the last id of this one, and an empty page ends the loop.
        filter.beforeId = batch.back().id;
    }
    // Covers unacknowledged reports too: they may be stored once or not at all, but not twice.
    for (const auto& entry : found) {
        EXPECT_EQ(entry.second, 1) << "stored more than once: " << entry.first;
    }
    size_t missing = 0;
    for (const std::string& marker : acknowledged.markers) {
        if (found.count(marker) == 0) {
            ++missing;
            ADD_FAILURE() << "acknowledged, not stored: " << marker;
        }
    }
    EXPECT_EQ(missing, 0u);
    for (const auto& dump : acknowledged.dumps) {
        const auto event = events.find(dump.first);
        if (event == events.end()) {
            continue;  // reported above
        }
        std::string content;
        ASSERT_TRUE(store->Blobs().Read(event->second.blobSha256, content, error))
            << dump.first << ": " << error;
        EXPECT_EQ(content, dump.second) << dump.first;
    }
    // The store takes reports again after the last kill.
    ASSERT_TRUE(server.Start()) << server.Output();
    Connection connection(server.port());
    EXPECT_EQ(connection.Post(Envelope(ErrorRecord("after the crashes"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    std::printf("%d rounds: %lld answers, %zu acknowledged, %zu stored\n", kRounds,
                static_cast<long long>(posted), acknowledged.markers.size(), found.size());
}

}  // namespace
