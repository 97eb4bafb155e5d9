// The pruning steps on their own, over a backend that keeps its events and
// blobs in memory: which events each step removes, when a step stops, and
// that a failing step ends the run with its error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "StorePruner.h"
#include "StoreRules.h"
#include "TempDir.h"

namespace {

constexpr int64_t kDay = store::kDayMs;
// A round size for each event, so the tests can work out by hand when a bound is met.
constexpr int64_t kEventBytes = 100;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct StoredBlob {
    std::string sha256;
    int64_t size = 0;
    // The age that eviction goes by. It is set apart from the file time that PutBlob gives the
    // blob's file.
    int64_t storedMs = 0;
};

// Events by the time received, oldest first; blobs not yet evicted, oldest
// first. Each event counts kEventBytes, each blob its size.
class MemorySteps : public store::PruneSteps {
public:
    // Takes at most kPruneChunk events a call. The comparison is strict, so an event received
    // exactly at beforeMs stays.
    bool RemoveOldestEvents(int64_t beforeMs, int64_t, store::PruneResult& result, bool& more,
                            std::string& error) override
    {
        // Counted before the failure check, so a failed call is counted too.
        ++removeCalls;
        if (failRemove) {
            error = "cannot remove";
            return false;
        }
        int64_t removed = 0;
        while (!events.empty() && events.front() < beforeMs && removed < store::kPruneChunk) {
            events.pop_front();
            ++removed;
        }
        result.eventsRemoved += removed;
        // A full chunk means there may be more. When the events end exactly on a chunk's edge,
        // this costs one further call that removes nothing.
        more = removed == store::kPruneChunk;
        return true;
    }

    // Worked out anew from what is left, so the next measurement after a removal is smaller.
    bool MeasureBytes(int64_t& bytes, std::string&) override
    {
        bytes = static_cast<int64_t>(events.size()) * kEventBytes;
        for (const StoredBlob& blob : blobs) {
            bytes += blob.size;
        }
        return true;
    }

    bool EvictOldestBlob(int64_t storedBeforeMs, int64_t, std::string& sha256, int64_t& size,
                         std::string&) override
    {
        // Having nothing to evict is a success that leaves sha256 as it came. Looking at the first
        // blob is enough: the list is oldest first, so if that one is too new, so are the rest.
        if (blobs.empty() || blobs.front().storedMs >= storedBeforeMs) {
            return true;
        }
        sha256 = blobs.front().sha256;
        size = blobs.front().size;
        // Only the entry goes here. The file lies in the test's BlobStore, which this class does
        // not know; removing it is left to RunPruneSteps.
        blobs.pop_front();
        return true;
    }

    bool RemoveUnreferencedBlobs(const std::set<std::string>& candidates, int64_t,
                                 store::PruneResult&, std::string&) override
    {
        // Only notes which blobs were offered. It removes nothing and leaves the result's counts
        // alone.
        unreferenced.insert(candidates.begin(), candidates.end());
        return true;
    }

    bool Compact(std::string&) override
    {
        ++compactions;
        return true;
    }

    std::deque<int64_t> events;
    std::deque<StoredBlob> blobs;
    std::set<std::string> unreferenced;
    int removeCalls = 0;
    int compactions = 0;
    bool failRemove = false;
};

// Joins the steps in memory with a real BlobStore in a temporary directory, because RunPruneSteps
// works on both.
class StorePrunerSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_blobs.Open(m_dir.file("blobs"), error)) << error;
    }

    // A kept file as old as ageMs.
    std::string PutBlob(const std::string& content, int64_t ageMs)
    {
        std::string sha256;
        std::string error;
        EXPECT_EQ(m_blobs.Put(content, sha256, error), store::BlobStore::PutResult::kStored)
            << error;
        // The file's age is its modification time, moved back here. Milliseconds are cut to whole
        // seconds, so a file can look up to 999 ms older than asked, but not younger.
        const int64_t at = NowMs() - ageMs;
        const timespec times[2] = {{at / 1000, 0}, {at / 1000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, m_blobs.PathOf(sha256).c_str(), times, 0), 0);
        return sha256;
    }

    bool Prune(const store::PrunePolicy& policy, int64_t nowMs, store::PruneResult& result,
               std::string& error)
    {
        return store::RunPruneSteps(m_steps, m_blobs, policy, nowMs, result, error);
    }

    TempDir m_dir;
    store::BlobStore m_blobs;
    MemorySteps m_steps;
};

// 2 * kPruneChunk + 6 events lie before the cut-off. Two calls remove a full chunk each, the third
// removes 6 and reports no more, which makes the three calls expected below.
TEST_F(StorePrunerSteps, RetentionRemovesWhatIsOlderThanTheCutOffInChunks)
{
    const int64_t now = NowMs();
    const int64_t cutoff = now - 30 * kDay;
    // More than two chunks past the cut-off, then the edge on both sides.
    const int64_t old = 2 * store::kPruneChunk + 5;
    for (int64_t i = 0; i < old; ++i) {
        // Ascending times, as MemorySteps needs them: from cutoff - 1 - old up to cutoff - 2, just
        // before the edge events added next.
        m_steps.events.push_back(cutoff - 1 - (old - i));
    }
    m_steps.events.push_back(cutoff - 1);
    m_steps.events.push_back(cutoff);
    m_steps.events.push_back(cutoff + 1);

    store::PrunePolicy policy;
    policy.retainDays = 30;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(policy, now, result, error)) << error;
    EXPECT_EQ(result.eventsRemoved, old + 1);
    // An event exactly at the cut-off is kept; only what is strictly older goes.
    EXPECT_EQ(m_steps.events, (std::deque<int64_t>{cutoff, cutoff + 1}));
    EXPECT_EQ(m_steps.removeCalls, 3);
    // Compaction comes once for the run, not once for each chunk.
    EXPECT_EQ(m_steps.compactions, 1);
}

// Zero turns off either limit. Even an event 1000 days old stays, and the removing step is not
// called at all.
TEST_F(StorePrunerSteps, NoRetentionAndNoBoundRemoveNoEvent)
{
    const int64_t now = NowMs();
    m_steps.events = {now - 1000 * kDay, now - 400 * kDay};
    store::PrunePolicy policy;
    policy.retainDays = 0;
    policy.maxStoreBytes = 0;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(policy, now, result, error)) << error;
    EXPECT_EQ(m_steps.removeCalls, 0);
    EXPECT_EQ(m_steps.events.size(), 2u);
}

TEST_F(StorePrunerSteps, SizeBoundEvictsOldestContentBeforeAnyEvent)
{
    const int64_t now = NowMs();
    const std::string first = PutBlob("first dump", kDay);
    const std::string second = PutBlob("second dump", kDay);
    // Each blob counts 1000 bytes by its entry, whatever the length of its file. The bytes freed
    // are therefore the size that the eviction step gave, not the file's.
    m_steps.blobs = {{first, 1000, now - 3 * kDay}, {second, 1000, now - 2 * kDay}};
    m_steps.events = {now - 5 * kDay, now - 4 * kDay};

    // Room for the events and one blob: the older blob goes, no event.
    store::PrunePolicy policy;
    policy.retainDays = 0;
    // The store measures 2 * 100 + 2 * 1000 = 2200 bytes against a bound of 1200. Evicting the
    // first blob brings it to exactly 1200, which is within the bound, so the run stops there.
    policy.maxStoreBytes = 2 * kEventBytes + 1000;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(policy, now, result, error)) << error;
    EXPECT_EQ(result.blobsRemoved, 1);
    EXPECT_EQ(result.bytesFreed, 1000);
    EXPECT_EQ(result.eventsRemoved, 0);
    EXPECT_FALSE(m_blobs.Exists(first));
    EXPECT_TRUE(m_blobs.Exists(second));
    EXPECT_EQ(m_steps.events.size(), 2u);
}

TEST_F(StorePrunerSteps, SizeBoundRemovesOldestEventsOnceNoContentIsLeft)
{
    const int64_t now = NowMs();
    for (int i = 0; i < 10; ++i) {
        m_steps.events.push_back(now - (10 - i) * kDay);
    }
    store::PrunePolicy policy;
    policy.retainDays = 0;
    // 1000 bytes against a bound of 300: removing seven events would do, yet all ten go in the one
    // chunk.
    policy.maxStoreBytes = 3 * kEventBytes;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(policy, now, result, error)) << error;
    // One chunk takes them all: the bound is checked between chunks.
    EXPECT_EQ(result.eventsRemoved, 10);
    EXPECT_TRUE(m_steps.events.empty());
    EXPECT_EQ(m_steps.removeCalls, 1);
}

// The bound of 10 bytes cannot be met, since the only blob is too new to evict. The run still
// succeeds and leaves the store over its bound.
TEST_F(StorePrunerSteps, SizeBoundSparesContentWithinTheGrace)
{
    const int64_t now = NowMs();
    // Stored a minute ago: its report may not be committed yet.
    m_steps.blobs = {{PutBlob("new dump", 0), 1000, now - 60 * 1000}};
    store::PrunePolicy policy;
    policy.retainDays = 0;
    policy.maxStoreBytes = 10;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(policy, now, result, error)) << error;
    EXPECT_EQ(result.blobsRemoved, 0);
    EXPECT_EQ(m_steps.blobs.size(), 1u);
}

TEST_F(StorePrunerSteps, OnlyFilesOlderThanTheGraceAreOfferedAsUnreferenced)
{
    // A minute past the grace, by the file's time. No event or entry in m_steps knows either file,
    // so age alone decides which one is offered.
    const std::string old = PutBlob("left by a failed report", store::kBlobGraceMs + 60000);
    const std::string fresh = PutBlob("being stored now", 0);
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(Prune(store::PrunePolicy(), NowMs(), result, error)) << error;
    EXPECT_EQ(m_steps.unreferenced, std::set<std::string>{old});
}

// The event is 100 days old against 90 kept, so retention has work and meets the failure. The run
// must pass the step's error on, not try again, and not go on to compaction.
TEST_F(StorePrunerSteps, AFailingStepEndsTheRunWithItsError)
{
    const int64_t now = NowMs();
    m_steps.events = {now - 100 * kDay};
    m_steps.failRemove = true;
    store::PrunePolicy policy;
    policy.retainDays = 90;
    store::PruneResult result;
    std::string error;
    EXPECT_FALSE(Prune(policy, now, result, error));
    EXPECT_EQ(error, "cannot remove");
    EXPECT_EQ(m_steps.removeCalls, 1);
    EXPECT_EQ(m_steps.compactions, 0);
    EXPECT_TRUE(m_steps.unreferenced.empty());
}

}  // namespace
