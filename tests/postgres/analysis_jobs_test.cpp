// Core dump analysis shared by the servers of one PostgreSQL store: a dump
// is claimed by one server at a time, read once, kept once; a claim its
// holder stops renewing lapses and another server takes the dump over; a
// dump whose readers keep dying is given up with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AnalysisRunner.h"
#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

using namespace store;
using namespace store::postgres;
using Clock = std::chrono::steady_clock;

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (condition()) {
            return true;
        }
    }
    return condition();
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A reader that notes each dump it reads (its content, one line) in log,
// after waiting for the file go when one is named; bounded either way.
std::string Reader(const TempDir& dir, const std::string& name, const std::string& log,
                   const std::string& go = "")
{
    const std::string wait = go.empty() ? std::string()
                                        : "i=0; while [ ! -e " + go +
                                              " ] && [ $i -lt 12000 ]; do sleep 0.01; "
                                              "i=$((i+1)); done; ";
    return Script(dir, name,
                  // One write per read, so that readers of two servers appending at
                  // once never splice their lines.
                  "touch " + log + ".started; " + wait +
                      "line=$(cat); printf '%s\\n' \"$line\" >> " + log +
                      "; echo '{\"threads\":[]}'");
}

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(TempDir::read(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class AnalysisJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.ok()) << m_server.error();
        m_first = Open();
        m_second = Open();
        ASSERT_TRUE(m_first && m_second);
    }

    std::unique_ptr<PostgresStore> Open()
    {
        std::string error;
        auto store = PostgresStore::Open(m_server.url(), kBlobsInDatabase, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    // A core dump stored as a receiver stores it: its content first, then
    // its event (and with it its job).
    int64_t AddDump(const std::string& content)
    {
        std::string error;
        std::string sha256;
        EXPECT_EQ(m_first->Blobs().Put(content, sha256, error), BlobStore::PutResult::kStored)
            << error;
        std::vector<model::Event> events(1);
        model::Event& event = events[0];
        event.kind = model::EventKind::kCoreDump;
        event.receivedMs = WallMs();
        event.peer = "127.0.0.1:40000";
        event.app = "crasher";
        event.hostUuid = "host-1";
        event.title = "core dump";
        event.fingerprint = "before";
        event.record = R"({"type":"log"})";
        event.blobSha256 = sha256;
        event.blobSize = static_cast<int64_t>(content.size());
        EXPECT_TRUE(m_first->Append(events, error)) << error;
        return events[0].id;
    }

    model::Event Get(int64_t id)
    {
        model::Event event;
        std::string error;
        EXPECT_TRUE(m_first->GetEvent(id, event, error)) << error;
        return event;
    }

    int64_t Scalar(const std::string& sql)
    {
        std::string error;
        auto connection = PgConnection::Open(m_server.url(), error);
        PgResult rows;
        if (connection == nullptr || !connection->Run(sql, PgParams(), &rows, error) ||
            PgRows(rows) != 1) {
            ADD_FAILURE() << sql << ": " << error;
            return -1;
        }
        return PgInt(rows, 0, 0);
    }

    analysis::AnalysisSettings Settings(const std::string& holder, const std::string& program)
    {
        analysis::AnalysisSettings settings;
        settings.program = program;
        settings.holder = holder;
        settings.leaseTime = std::chrono::milliseconds(1000);
        settings.limits.deadline = std::chrono::seconds(180);
        settings.stopGrace = std::chrono::milliseconds(0);
        return settings;
    }

    PostgresServer m_server;
    std::unique_ptr<PostgresStore> m_first;
    std::unique_ptr<PostgresStore> m_second;
};

// The claims themselves, at chosen times: a claim holds until its lease
// ends, the holder that lost it keeps nothing, and a job finished is not
// finished again.
TEST_F(AnalysisJobsTest, OnlyTheHolderOfTheClaimKeepsTheAnalysis)
{
    const int64_t id = AddDump("dump content");
    const int64_t t = WallMs();
    std::string error;
    AnalysisClaim first;
    bool claimed = false;
    ASSERT_TRUE(m_first->ClaimAnalysis("first", id, t, 1000, 1000, first, claimed, error)) << error;
    ASSERT_TRUE(claimed);
    EXPECT_EQ(first.attempt, 1);

    const struct {
        const char* what;
        int64_t atMs;
        int64_t eventId;
        bool claimed;
    } claims[] = {
        {"the same dump while it is held", t + 500, id, false},
        {"any dump while it is held", t + 500, 0, false},
    };
    for (const auto& c : claims) {
        AnalysisClaim other;
        ASSERT_TRUE(
            m_second->ClaimAnalysis("second", c.eventId, c.atMs, 1000, 1000, other, claimed, error))
            << error;
        EXPECT_EQ(claimed, c.claimed) << c.what;
    }
    // Renewed, it holds past its first end; then it lapses.
    ASSERT_TRUE(m_first->RenewAnalyses("first", t + 900, 1000, error)) << error;
    AnalysisClaim second;
    ASSERT_TRUE(m_second->ClaimAnalysis("second", 0, t + 1500, 1000, 1000, second, claimed, error));
    EXPECT_FALSE(claimed) << "taken while renewed";
    ASSERT_TRUE(m_second->ClaimAnalysis("second", 0, t + 2000, 1000, 1000, second, claimed, error));
    ASSERT_TRUE(claimed) << "a lapsed claim was not taken over";
    EXPECT_EQ(second.eventId, id);
    EXPECT_EQ(second.attempt, 2);

    const struct {
        const char* what;
        PostgresStore* store;
        const char* holder;
        const AnalysisClaim* claim;
        const char* analysis;
        bool kept;
    } finishes[] = {
        {"the holder that lost its claim", m_first.get(), "first", &first, R"({"a":1})", false},
        {"the holder now", m_second.get(), "second", &second, R"({"b":2})", true},
        {"the holder now, again", m_second.get(), "second", &second, R"({"c":3})", false},
        {"the first, after all", m_first.get(), "first", &first, R"({"d":4})", false},
    };
    for (const auto& f : finishes) {
        bool kept = true;
        ASSERT_TRUE(
            f.store->FinishAnalysis(f.holder, *f.claim, f.analysis, "done", "", "", kept, error))
            << f.what << ": " << error;
        EXPECT_EQ(kept, f.kept) << f.what;
    }
    const model::Event event = Get(id);
    EXPECT_EQ(event.analysis, R"({"b":2})");
    EXPECT_EQ(event.analysisStatus, "done");
    EXPECT_EQ(Scalar("SELECT count(*) FROM analysis_jobs"), 0);
}

// Two servers each told of every dump (the worst case): each is read once.
TEST_F(AnalysisJobsTest, TwoServersReadEachDumpOnce)
{
    TempDir dir;
    const std::string log = dir.file("read");
    std::vector<int64_t> ids;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(AddDump("dump " + std::to_string(i)));
    }
    analysis::AnalysisRunner first(*m_first, Settings("first", Reader(dir, "reader", log)));
    analysis::AnalysisRunner second(*m_second, Settings("second", Reader(dir, "reader2", log)));
    for (const int64_t id : ids) {
        const model::Event event = Get(id);
        first.Submit(event);
        second.Submit(event);
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const int64_t id : ids) {
                if (Get(id).analysisStatus.empty()) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(240)));
    ASSERT_TRUE(first.WaitIdle(std::chrono::seconds(60)));
    ASSERT_TRUE(second.WaitIdle(std::chrono::seconds(60)));
    std::map<std::string, int> reads;
    for (const std::string& line : Lines(log)) {
        ++reads[line];
    }
    EXPECT_EQ(reads.size(), ids.size());
    for (const auto& entry : reads) {
        EXPECT_EQ(entry.second, 1) << entry.first << " was read more than once";
    }
    EXPECT_EQ(first.Counts().done + second.Counts().done, static_cast<int64_t>(ids.size()));
    for (const int64_t id : ids) {
        EXPECT_EQ(Get(id).analysisStatus, "done") << id;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM analysis_jobs"), 0);
}

// A server that stops renewing in the middle of a read (it died): another
// reads the dump once the lease ran out, and not while it was renewed.
TEST_F(AnalysisJobsTest, ADumpLeftMidReadIsTakenOverAfterTheLease)
{
    TempDir dir;
    const std::string stuck = dir.file("stuck");
    const std::string log = dir.file("read");
    const int64_t id = AddDump("the dump");
    auto first = std::make_unique<analysis::AnalysisRunner>(
        *m_first, Settings("first", Reader(dir, "reader", stuck, dir.file("never"))));
    first->Submit(Get(id));
    ASSERT_TRUE(
        WaitFor([&] { return TempDir::exists(stuck + ".started"); }, std::chrono::seconds(60)));
    const int64_t claimedUntil = Scalar("SELECT lease_until_ms FROM analysis_jobs");

    analysis::AnalysisRunner second(*m_second, Settings("second", Reader(dir, "reader2", log)));
    // Renewed past two leases while it reads: the other server leaves it.
    ASSERT_TRUE(WaitFor(
        [&] { return Scalar("SELECT lease_until_ms FROM analysis_jobs") > claimedUntil + 2000; },
        std::chrono::seconds(60)));
    EXPECT_EQ(Scalar("SELECT attempts FROM analysis_jobs"), 1);
    EXPECT_EQ(second.Counts().takenOver, 0);
    EXPECT_FALSE(TempDir::exists(log));

    first.reset();  // stopped mid-read; its claim is left to lapse
    ASSERT_TRUE(WaitFor([&] { return !Get(id).analysisStatus.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(Get(id).analysisStatus, "done");
    EXPECT_EQ(Get(id).analysis, R"({"threads":[]})");
    EXPECT_EQ(Lines(log), std::vector<std::string>{"the dump"});
    EXPECT_EQ(second.Counts().takenOver, 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM analysis_jobs"), 0);
}

// A dump whose claims lapsed as often as allowed is not read again: it
// is kept as failed, with why.
TEST_F(AnalysisJobsTest, ADumpWhoseReadersKeepDyingIsGivenUp)
{
    TempDir dir;
    const std::string log = dir.file("read");
    const int64_t id = AddDump("a dump that kills its reader's server");
    std::string error;
    const int64_t base = WallMs() - 60000;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        AnalysisClaim claim;
        bool claimed = false;
        // Each claim made after the last lapsed, all long enough ago to have
        // lapsed by now.
        ASSERT_TRUE(m_first->ClaimAnalysis("gone-" + std::to_string(attempt), id,
                                           base + attempt * 2000, 1000, 1000, claim, claimed,
                                           error))
            << error;
        ASSERT_TRUE(claimed) << attempt;
    }
    analysis::AnalysisSettings settings = Settings("second", Reader(dir, "reader", log));
    settings.maxAttempts = 3;
    analysis::AnalysisRunner second(*m_second, settings);
    ASSERT_TRUE(WaitFor([&] { return !Get(id).analysisStatus.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(Get(id).analysisStatus,
              "failed: not read after 3 attempts: each server that read it stopped before it "
              "finished");
    EXPECT_FALSE(TempDir::exists(log)) << "read again";
    EXPECT_EQ(Scalar("SELECT count(*) FROM analysis_jobs"), 0);
}

}  // namespace
