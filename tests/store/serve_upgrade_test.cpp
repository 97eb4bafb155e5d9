// Upgrades are never silent, and both sinks of serve stand the same
// troubles alike: an older layout or grouping is said at start, journal
// paths are absolute, import and prune never make a store by mistake, a
// file size limit fails a write and not the server, a torn journal is
// repaired and said so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "GroupEvent.h"
#include "ReceiverProcess.h"
#include "SqliteStore.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

// Eight characters, the length a payload key must have. The server and each Envelope() call share
// it, since a report packed under another key could not be expected to get 200.
constexpr char kKey[] = "upgr-k3y";

TEST(ServeUpgrade, AJournalLayoutWithoutAStoreIsSaidAndLeftAlone)
{
    // Each row leaves one trace of the older layout alone, so either trace by itself has to be
    // enough for the refusal.
    const struct {
        const char* what;
        const char* path;  // what the older version left in DIR
        bool directory;
    } cases[] = {
        {"a journal", "reports.jsonl", false},
        {"a files directory", "files", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A new directory and server per row keep the trace of one row from causing the refusal in
        // the next.
        StoreServer server(dir.path(), kKey);
        // The server has not run yet, so its output directory is made by hand before the trace is
        // put into it.
        std::filesystem::create_directories(server.outDir());
        if (c.directory) {
            std::filesystem::create_directories(server.outDir() + "/" + c.path);
        } else {
            dir.write("out/reports.jsonl", "{}\n");
        }
        // Start() is expected to fail here. If it does succeed, the server is killed and the
        // failure recorded without ending the test, so the checks below and the other row still
        // run.
        if (server.Start()) {
            server.Stop(SIGKILL);
            ADD_FAILURE() << c.what << ": served over the older layout";
        }
        const std::string output = server.Output();
        // The message has to hold the import command with the real directory filled in, ready to
        // be copied, and the journal sink as the other way out.
        EXPECT_NE(output.find("import --create --out " + server.outDir()), std::string::npos)
            << c.what << ": " << output;
        EXPECT_NE(output.find("--sink journal"), std::string::npos) << output;
        // The refusal has to come before the database is created: a refused start leaves no
        // reports.db behind.
        EXPECT_FALSE(TempDir::exists(server.outDir() + "/reports.db")) << c.what;

        // The journal sink keeps serving that layout as it is.
        ASSERT_TRUE(server.Start({"--sink", "journal"})) << server.Output();
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
}

TEST(ServeUpgrade, EventsOfAnOlderGroupingAreReportedAtStart)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    // The store is filled directly rather than through the server, because a running server would
    // stamp events with today's grouping version only.
    std::filesystem::create_directories(server.outDir());
    {
        // The inner scope closes this store before the server opens the same database.
        std::string error;
        auto store = store::sqlite::SqliteStore::Open(server.outDir() + "/reports.db",
                                                      server.outDir() + "/blobs", error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<model::Event> events(3);
        for (size_t i = 0; i < events.size(); ++i) {
            events[i].kind = model::EventKind::kError;
            events[i].receivedMs = 1797956111000 + static_cast<int64_t>(i);
            events[i].app = "agent";
            events[i].title = "error " + std::to_string(i);
            // 64 equal letters, 'a', 'b' and 'c' in turn: the length of a SHA-256 in hex, and
            // different for each event, so the three do not fall into one group.
            events[i].fingerprint = std::string(64, static_cast<char>('a' + i));
            events[i].record = "{}";
            // Two by older rules, one by today's.
            events[i].groupingVersion =
                i < 2 ? grouping::kGroupingVersion - 1 : grouping::kGroupingVersion;
        }
        ASSERT_TRUE(store->Append(events, error)) << error;
    }
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string output = server.Output();
    // The count is of events below the current version: indexes 0 and 1 carry kGroupingVersion - 1
    // and index 2 the current one, hence 2 and not 3.
    EXPECT_NE(output.find("2 stored events were grouped by rules older than version " +
                          std::to_string(grouping::kGroupingVersion)),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("vexil-report regroup"), std::string::npos) << output;

    // Regrouped, nothing more to say.
    const ProgramResult regroup =
        RunProgram({VEXIL_REPORT_BIN, "regroup", "--out", server.outDir()}, "");
    ASSERT_EQ(regroup.status, 0) << regroup.err;
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    // The first run printed this very phrase, so the check relies on Output() holding the text of
    // the latest run alone.
    EXPECT_EQ(server.Output().find("grouped by rules older"), std::string::npos) << server.Output();
}

TEST(ServeUpgrade, TheJournalNamesContentByAbsolutePaths)
{
    TempDir dir;
    const std::string cwd = std::filesystem::current_path().string();
    // The options are given relative to the test's working directory, so the server has to be
    // started in that same directory for the journal to appear where the table expects it.
    const std::string relative = std::filesystem::relative(dir.path(), cwd).string();
    // In the first row the journal lies outside the --out directory, in the second inside it; the
    // saved path must be absolute in both.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string journal;
    } cases[] = {
        {"beside the store",
         {"--out", relative + "/store", "--journal", relative + "/store.jsonl"},
         dir.file("store.jsonl")},
        {"the journal sink",
         {"--out", relative + "/journal", "--sink", "journal"},
         dir.file("journal/reports.jsonl")},
    };
    for (const auto& c : cases) {
        StoreServer server(dir.path(), kKey);
        ASSERT_TRUE(server.Start(c.args)) << c.what << ": " << server.Output();
        Connection connection(server.port());
        EXPECT_EQ(connection.Post(Envelope(FileRecord("agent_b1_g2_core.7", "dump"), kKey)), 200)
            << c.what;
        EXPECT_EQ(server.Stop(SIGTERM), 0);
        const std::vector<rapidjson::Document> lines = ReadJournal(c.journal);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        const std::string saved = lines[0]["record"]["saved_file"].GetString();
        // rfind with position 0 matches at the start only, so this is a prefix test: a relative
        // path that merely contains the directory further on would fail.
        EXPECT_EQ(saved.rfind(dir.path() + "/", 0), 0u) << c.what << ": " << saved;
        EXPECT_TRUE(TempDir::exists(saved)) << saved;
    }
}

TEST(ServeUpgrade, ImportOfAJournalWhoseContentIsGoneFails)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.Start({"--sink", "journal"})) << server.Output();
    Connection connection(server.port());
    ASSERT_EQ(connection.Post(Envelope(FileRecord("agent_b1_g2_core.7", "dump"), kKey)), 200);
    ASSERT_EQ(connection.Post(Envelope(ErrorRecord("kept"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string saved =
        ReadJournal(server.outDir() + "/reports.jsonl")[0]["record"]["saved_file"].GetString();
    // Only the content file goes; the journal line that names it stays, so import meets a valid
    // record whose content is missing.
    std::filesystem::remove(saved);

    const ProgramResult result = RunProgram({VEXIL_REPORT_BIN, "import", "--create", "--out",
                                             dir.file("copy"), server.outDir() + "/reports.jsonl"},
                                            "");
    // The status is 1 although both reports are imported: a missing content file does not drop its
    // report, but the loss still has to reach whoever runs the command.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("line 1: cannot read the content file " + saved), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("imported 2 reports of 2 lines (0 already stored, 0 skipped, 1 "
                              "files missing)"),
              std::string::npos)
        << result.out;
}

TEST(ServeUpgrade, PruneAndImportMakeNoStoreWhereThereIsNone)
{
    TempDir dir;
    // The journal exists and is empty, so the failure of import cannot come from its input, only
    // from the absent store.
    const std::string journal = dir.write("j.jsonl", "");
    // Writing this file is what brings the directory "empty" into being; it is also the single
    // entry counted at the end.
    dir.write("empty/keep", "");
    const struct {
        const char* what;
        std::string out;
    } places[] = {
        {"a missing directory", dir.file("missing")},
        {"a directory without a store", dir.file("empty")},
    };
    for (const auto& place : places) {
        // Neither call passes --create, the option with which import is allowed to make a store.
        for (const std::vector<std::string>& call :
             {std::vector<std::string>{"prune", "--out", place.out},
              std::vector<std::string>{"import", "--out", place.out, journal}}) {
            std::vector<std::string> argv = {VEXIL_REPORT_BIN};
            argv.insert(argv.end(), call.begin(), call.end());
            const ProgramResult result = RunProgram(argv, "");
            EXPECT_EQ(result.status, 1) << call[0] << " on " << place.what;
            EXPECT_NE(result.err.find("no store in " + place.out), std::string::npos) << result.err;
            EXPECT_FALSE(TempDir::exists(place.out + "/reports.db")) << call[0] << place.what;
        }
    }
    // Beyond the database, the directory itself must not appear, and the existing one must gain no
    // file.
    EXPECT_FALSE(TempDir::exists(dir.file("missing")));
    EXPECT_EQ(TempDir::entries(dir.file("empty")).size(), 1u);
}

std::string RandomBytes(size_t size)
{
    // The fixed seed gives the same bytes on every run, and random bytes do not compress, so
    // content of 256 KiB cannot shrink below the file size limit on its way to disk.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

struct Mode {
    const char* name;
    // An argument that starts with WORK/ is a placeholder that InWork() resolves once the test has
    // its directory.
    std::vector<std::string> args;
    std::string journal;  // relative to the work directory
};

std::vector<Mode> Modes()
{
    // The store mode gets a journal as well, so that the test of a torn journal has a file to
    // damage in both modes.
    return {{"store", {"--journal", "WORK/j.jsonl"}, "j.jsonl"},
            {"journal", {"--sink", "journal"}, "out/reports.jsonl"}};
}

std::vector<std::string> InWork(std::vector<std::string> args, const std::string& work)
{
    for (std::string& arg : args) {
        if (arg.rfind("WORK/", 0) == 0) {
            // substr(4) drops "WORK" but keeps the slash: with work "/tmp/t", "WORK/j.jsonl"
            // becomes "/tmp/t/j.jsonl". Other arguments pass unchanged.
            arg = work + arg.substr(4);
        }
    }
    return args;
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process.
TEST(ServeModes, AFileSizeLimitFailsTheWriteNotTheServer)
{
    for (const Mode& mode : Modes()) {
        TempDir dir;
        StoreServer server(dir.path(), kKey);
        ASSERT_TRUE(server.Start(InWork(mode.args, dir.path()))) << mode.name << server.Output();
        Connection connection(server.port());
        ASSERT_EQ(connection.Post(Envelope(ErrorRecord("before the limit"), kKey)), 200);
        // Only the soft limit is lowered, to 65536 bytes. The hard limit stays infinite, because
        // an unprivileged process could not raise it again afterwards.
        const rlimit small{64 * 1024, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
        // 256 KiB is four times the limit, so the content cannot be written whole.
        const int status = connection.Post(
            Envelope(FileRecord("agent_b1_g2_core.9", RandomBytes(256 * 1024)), kKey));
        EXPECT_TRUE(status == 500 || status == 503) << mode.name << ": " << status;
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &none, nullptr), 0) << mode.name;
        // The same connection is used again, so a server that had died or been restarted in
        // between would not pass.
        EXPECT_EQ(connection.Post(Envelope(ErrorRecord("after the limit"), kKey)), 200)
            << mode.name;
        EXPECT_EQ(server.Stop(SIGTERM), 0) << mode.name << ": " << server.Output();
    }
}

TEST(ServeModes, AJournalEndingInAnUnfinishedLineIsCutBackAndSaidSo)
{
    for (const Mode& mode : Modes()) {
        TempDir dir;
        const std::string whole = "{\"received\":\"2026-12-22T16:15:11.033Z\"}\n";
        // These 20 bytes have no closing newline, which is what marks the line as unfinished; the
        // message must give the same number.
        const std::string torn = "{\"received\":\"2026-12";
        std::filesystem::create_directories(dir.file("out"));
        const std::string journal = dir.write(mode.journal, whole + torn);
        StoreServer server(dir.path(), kKey);
        ASSERT_TRUE(server.Start(InWork(mode.args, dir.path()))) << mode.name << server.Output();
        EXPECT_EQ(server.Stop(SIGTERM), 0);
        EXPECT_NE(server.Output().find(journal + " ended in an unfinished line; " +
                                       std::to_string(torn.size()) + " bytes cut off"),
                  std::string::npos)
            << mode.name << ": " << server.Output();
        // No report was posted, so the journal must equal the whole line byte for byte, its
        // newline included.
        EXPECT_EQ(TempDir::read(journal), whole) << mode.name;
    }
}

}  // namespace
