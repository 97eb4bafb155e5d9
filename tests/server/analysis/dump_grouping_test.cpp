/*
 * Crashes a helper program three times, stores each core as an event, has the runner analyse them
 * and compares the grouping fingerprints before and after. Grouping runs twice over each event:
 * first directly on the unread event, then through the regroup setting once the runner has an
 * analysis. The ids keep the order of the runs, so ids[0] and ids[1] share a fault and ids[2] has
 * another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AnalysisRunner.h"
#include "CoreMaker.h"
#include "GroupEvent.h"
#include "MemoryStore.h"
#include "TempDir.h"

namespace {

using namespace analysis;
using namespace model;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DumpGroupingTest, SameFaultInTwoProcessesIsOneIssueAnotherFunctionAnother)
{
    ::unsetenv("DEBUGINFOD_URLS");
    TempDir dir;
    const struct {
        const char* mode;
        const char* name;
    } runs[] = {{"segv", "first"}, {"segv", "second"}, {"segv-elsewhere", "elsewhere"}};
    MemoryStore store(dir.file("blobs"));
    std::vector<int64_t> ids;
    for (const auto& run : runs) {
        // Named by the run and not by the mode, because two runs share the mode segv.
        fs::create_directories(dir.file(run.name));
        std::string core;
        std::string why;
        ASSERT_TRUE(CrashCore(VEXIL_CRASHER, {run.mode}, dir.file(run.name), core, why)) << why;
        model::Event event;
        event.kind = model::EventKind::kCoreDump;
        event.app = "crasher";
        event.hostUuid = "host-1";
        event.blobSha256 = store.Keep(ReadAll(core));
        grouping::GroupEvent(event);
        ids.push_back(store.Add(event));
    }
    // Must be taken before the runner starts: it is the fingerprint of an event without analysis,
    // the baseline for the checks at the end.
    const std::string unread = store.Get(ids[0]).fingerprint;
    EXPECT_EQ(store.Get(ids[2]).fingerprint, unread);  // app alone before reading
    // Two processes: the cores differ in every address that ASLR moves.
    EXPECT_NE(store.Get(ids[0]).blobSha256, store.Get(ids[1]).blobSha256);

    analysis::AnalysisSettings settings;
    settings.program = VEXIL_REPORT_BIN;
    // The server never opens the paths a dump names: names come from the
    // operator's debug files.
    settings.debugDirs = {VEXIL_CRASHER_DEBUG_DIR};
    // The same function as in the loop above, so a changed fingerprint comes from the analysis and
    // not from other grouping rules.
    settings.regroup = grouping::GroupEvent;
    {
        analysis::AnalysisRunner runner(store, settings);
        for (const int64_t id : ids) {
            runner.Submit(store.Get(id));
        }
        // The events are read back from the store below, which makes sense only after every
        // submitted read has finished.
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(180)));
    }
    const model::Event first = store.Get(ids[0]);
    const model::Event second = store.Get(ids[1]);
    const model::Event elsewhere = store.Get(ids[2]);
    for (const model::Event& event : {first, second, elsewhere}) {
        ASSERT_EQ(event.analysisStatus, "done");
    }
    EXPECT_EQ(first.fingerprint, second.fingerprint);
    // Without this check the equality above would also hold if no event had been regrouped, since
    // all three began with one fingerprint.
    EXPECT_NE(first.fingerprint, unread);
    EXPECT_NE(elsewhere.fingerprint, first.fingerprint);
    EXPECT_NE(first.title.find("SIGSEGV in vexil_test_segv_here"), std::string::npos)
        << first.title;
    EXPECT_NE(elsewhere.title.find("SIGSEGV in vexil_test_segv_elsewhere"), std::string::npos)
        << elsewhere.title;
}

}  // namespace
