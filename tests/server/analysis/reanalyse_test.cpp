/*
 * Runs the reanalyse command over stored core dumps and checks which events and issues change,
 * once for each store backend. The suite makes three cores of one fault from a stripped program;
 * each test opens a fresh store and fills it through StoreDump, which appends an unread event and
 * then reads its core with or without debug files. The command runs as a separate process on the
 * same store, and the test looks at the outcome through the store it still holds open. Its JSON
 * counts are checked by Summary.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "CoreMaker.h"
#include "CoreReread.h"
#include "GroupEvent.h"
#include "Store.h"
#include "StoreBackends.h"
#include "TempDir.h"

namespace {

using namespace analysis;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stripped cores of one fault, made once for every backend.
struct Cores {
    TempDir dir;
    std::vector<std::string> paths;
    std::string why;
};
// Held by pointer so that the directory with the cores is removed when the suite ends, not at
// program exit.
Cores* g_cores = nullptr;

class ReanalyseTest : public ::testing::TestWithParam<StoreBackend> {
protected:
    static void SetUpTestSuite()
    {
        ::unsetenv("DEBUGINFOD_URLS");
        g_cores = new Cores;
        for (int i = 0; i < 3; ++i) {
            const std::string dir = g_cores->dir.file("core" + std::to_string(i));
            fs::create_directories(dir);
            std::string core;
            if (!CrashCore(VEXIL_CRASHER_STRIPPED, {"segv"}, dir, core, g_cores->why)) {
                // Leaves fewer than three paths, which SetUp takes as the sign to skip the tests
                // with the reason in why.
                return;
            }
            g_cores->paths.push_back(core);
        }
    }
    static void TearDownTestSuite()
    {
        delete g_cores;
        g_cores = nullptr;
    }

    void SetUp() override
    {
        if (g_cores->paths.size() != 3) {
            GTEST_SKIP() << "no cores: " << g_cores->why;
        }
        std::string reason;
        m_options = GetParam().fresh(m_work.path(), reason);
        // An empty location means that this backend cannot be used here, and reason says why; the
        // test is then skipped, not failed.
        if (m_options.location.empty()) {
            GTEST_SKIP() << reason;
        }
        std::string error;
        m_store = store::OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    // A stored dump, read as the server first read it: with debug
    // information or without.
    int64_t StoreDump(const std::string& core, bool withDebug)
    {
        model::Event event;
        event.kind = model::EventKind::kCoreDump;
        event.app = "crasher";
        event.hostUuid = "host-1";
        // Each dump is received 1000 ms after the previous one, so no two dumps of a test share a
        // time.
        event.receivedMs = 1767225600000 + static_cast<int64_t>(m_added++) * 1000;
        std::string error;
        std::string sha;
        EXPECT_EQ(m_store->Blobs().Put(ReadAll(core), sha, error),
                  store::BlobStore::PutResult::kStored)
            << error;
        event.blobSha256 = sha;
        event.analysisStatus = "pending";
        // Grouped without an analysis first, as a dump is on arrival. The read below groups it
        // again through settings.regroup, and that decides the issue the tests look at.
        grouping::GroupEvent(event);
        // The id is taken from the batch after Append, since the local event is a separate copy
        // and does not receive it.
        std::vector<model::Event> batch{event};
        EXPECT_TRUE(m_store->Append(batch, error).stored()) << error;
        RereadSettings settings;
        settings.program = VEXIL_REPORT_BIN;
        settings.regroup = grouping::GroupEvent;
        if (withDebug) {
            settings.debugDirs = {VEXIL_CRASHER_DEBUG_DIR};
        }
        const RereadResult read = RereadCore(*m_store, settings, batch[0]);
        // Even a read without debug files must count as better here, because the pending event had
        // no analysis to compare with.
        EXPECT_EQ(read.outcome, RereadOutcome::kBetter) << read.why;
        return batch[0].id;
    }

    model::Event Get(int64_t id)
    {
        model::Event event;
        std::string error;
        EXPECT_TRUE(m_store->GetEvent(id, event, error)) << error;
        return event;
    }

    // Gives -1 when the issue cannot be fetched, which the test uses to tell a removed issue from
    // one with a count.
    int64_t IssueCount(int64_t id)
    {
        store::IssueRow issue;
        std::string error;
        return m_store->GetIssue(id, issue, error) ? issue.count : -1;
    }

    // The command over this store; its JSON summary.
    CommandResult Reanalyse(const std::vector<std::string>& more)
    {
        std::vector<std::string> argv{VEXIL_REPORT_BIN, "reanalyse", "--json"};
        // A Postgres store needs its blob directory named separately, while for the others a
        // single --out covers both.
        if (store::IsPostgresLocation(m_options.location)) {
            argv.insert(argv.end(),
                        {"--store", m_options.location, "--blobs", m_options.blobDirectory});
        } else {
            argv.insert(argv.end(), {"--out", m_options.location});
        }
        argv.insert(argv.end(), more.begin(), more.end());
        return RunCommand(argv, std::chrono::seconds(240));
    }

    TempDir m_work;
    store::StoreOptions m_options;
    std::unique_ptr<store::Store> m_store;
    int m_added = 0;
};

// The order of the conditions matters: the members are looked up only after the command has
// succeeded and its output has parsed as an object.
bool Summary(const CommandResult& result, int read, int better, int unchanged, int failed)
{
    rapidjson::Document document;
    document.Parse(result.out.c_str());
    return result.status == 0 && document.IsObject() && document["read"].GetInt() == read &&
           document["better"].GetInt() == better && document["unchanged"].GetInt() == unchanged &&
           document["failed"].GetInt() == failed;
}

// Two dumps read without symbols form one issue and a third, read with them, another. Once debug
// files are given, both must move over, so the counts go from 2 and 1 to none and 3.
TEST_P(ReanalyseTest, DumpsReadWithoutSymbolsMoveToTheIssueOfTheirNamedFramesOnce)
{
    const int64_t blind1 = StoreDump(g_cores->paths[0], false);
    const int64_t blind2 = StoreDump(g_cores->paths[1], false);
    const int64_t named = StoreDump(g_cores->paths[2], true);
    const int64_t blindIssue = Get(blind1).issueId;
    const int64_t namedIssue = Get(named).issueId;
    ASSERT_EQ(Get(blind2).issueId, blindIssue);
    // If both kinds of read grouped together, the moves below would prove nothing.
    ASSERT_NE(blindIssue, namedIssue) << "a read without symbols groups apart";
    ASSERT_EQ(IssueCount(blindIssue), 2);
    ASSERT_EQ(IssueCount(namedIssue), 1);
    EXPECT_FALSE(MissingDebug(Get(blind1).analysis).empty());

    // Without new debug information nothing is better and nothing moves.
    const CommandResult none = Reanalyse({"--issue", "i" + std::to_string(blindIssue)});
    EXPECT_TRUE(Summary(none, 2, 0, 2, 0)) << none.out << none.err;
    EXPECT_EQ(IssueCount(blindIssue), 2);

    const CommandResult moved = Reanalyse(
        {"--issue", "i" + std::to_string(blindIssue), "--debuginfo", VEXIL_CRASHER_DEBUG_DIR});
    EXPECT_TRUE(Summary(moved, 2, 2, 0, 0)) << moved.out << moved.err;
    EXPECT_EQ(Get(blind1).issueId, namedIssue);
    EXPECT_EQ(Get(blind2).issueId, namedIssue);
    EXPECT_EQ(IssueCount(namedIssue), 3);
    EXPECT_EQ(IssueCount(blindIssue), -1) << "the emptied issue is gone";
    EXPECT_NE(Get(blind1).analysis.find("vexil_test_segv_here"), std::string::npos);

    // Again over all of them: the same reads, nothing written.
    const std::string before = Get(blind1).analysis;
    // Selects by time instead of by issue, so it also covers the dump that had symbols from the
    // start: three reads, all unchanged.
    const CommandResult again =
        Reanalyse({"--since", "3650d", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR});
    EXPECT_TRUE(Summary(again, 3, 0, 3, 0)) << again.out << again.err;
    EXPECT_EQ(IssueCount(namedIssue), 3);
    EXPECT_EQ(Get(blind1).analysis, before);

    // A bound on the count is kept.
    const CommandResult one = Reanalyse({"--limit", "1", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR});
    // Three dumps match, but the limit lets one be read.
    EXPECT_TRUE(Summary(one, 1, 0, 1, 0)) << one.out << one.err;
}

TEST_P(ReanalyseTest, BadSelectionsAreRefusedBeforeAnyRead)
{
    // In order: two ways of selecting at once, a limit of zero, a time that does not parse, a
    // missing debug directory and a negative budget.
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"--issue", "i1", "--since", "7d"}},
        {{"--limit", "0"}},
        {{"--since", "yesterday-ish"}},
        {{"--debuginfo", "/no/such/directory"}},
        {{"--budget", "-3"}},
    };
    for (const auto& c : cases) {
        const CommandResult result = Reanalyse(c.args);
        // Status 2 stands for refused arguments, apart from the 0 of a finished run that Summary
        // asks for.
        EXPECT_EQ(result.status, 2) << c.args[0] << ": " << result.err;
    }
}

// The name of the backend becomes the suffix of the test name, so it may hold only letters, digits
// and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Backends, ReanalyseTest, ::testing::ValuesIn(StoreBackends()),
                         [](const auto& backend) { return backend.param.name; });

}  // namespace
