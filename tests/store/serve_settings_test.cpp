// vexil-report as a service runs it: serve from a settings file alone, the
// command line over the file, every store command finding its store through
// --conf, and --help and --version for every command.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "CommandTable.h"
#include "ReceiverProcess.h"
#include "SqliteStore.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

// Runs the real vexil-report program with settings files and command lines, then judges it by its
// exit status, its output and what it left on disk. Long-running commands go through StoreServer,
// which is started, sent records over a Connection and stopped with SIGTERM; the store is read
// afterwards. Commands that end by themselves go through RunProgram. The command table the
// program's help is checked against also drives the loops, so a new option or command is tested
// without being listed here, or fails for want of a case. Server and client side share this key.
constexpr char kKey[] = "conf-k3y";

// Reads the store directly instead of asking the program. Call it after the server has stopped. A
// store that does not open is recorded as a failure and counts as 0.
size_t EventsIn(const std::string& outDir)
{
    std::string error;
    auto store = store::sqlite::SqliteStore::Open(outDir + "/reports.db", outDir + "/blobs", error);
    EXPECT_NE(store, nullptr) << error;
    if (store == nullptr) {
        return 0;
    }
    store::EventFilter filter;
    // Caps what can be counted: a test with more than 1000 events would need a higher limit.
    filter.limit = 1000;
    std::vector<model::Event> events;
    EXPECT_TRUE(store->ListEvents(filter, events, error)) << error;
    return events.size();
}

std::string Conf(const TempDir& dir, const std::string& name, const std::string& lines)
{
    const std::string path = dir.write(name, "payload_key = " + std::string(kKey) + "\n" + lines);
    ::chmod(path.c_str(), 0600);
    // By now the file, which holds a key, is readable and writable by its owner alone.
    return path;
}

TEST(ServeSettings, ServesFromTheSettingsFileAlone)
{
    TempDir dir;
    const std::string out = dir.file("out");
    // Port 0 lets the system choose a free port, so tests can run side by side. The server's real
    // port is therefore known only after the start, through server.port().
    const std::string conf =
        Conf(dir, "serve.conf",
             "listen = 127.0.0.1:0\nout = " + out + "\njournal = " + dir.file("j.jsonl") +
                 "\nconsole = 127.0.0.1:0\nretain_days = 30\nworkers = 2\n");
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.StartWith({"--conf", conf})) << server.Output();
    Connection connection(server.port());
    EXPECT_EQ(connection.Post(Envelope(ErrorRecord("from the file"), kKey)), 200);
    // Stopped before the store, the journal and the output are looked at, so that the record
    // posted above has been dealt with and nothing is still being written.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string output = server.Output();
    EXPECT_NE(output.find("store: " + out + "  blobs: " + out +
                          "/blobs  journal: " + dir.file("j.jsonl")),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("console on http://127.0.0.1:"), std::string::npos) << output;
    EXPECT_EQ(EventsIn(out), 1u);
    EXPECT_NE(TempDir::read(dir.file("j.jsonl")).find("from the file"), std::string::npos);

    // The journal sink from the file as well.
    const std::string journalOut = dir.file("journal-out");
    const std::string journalConf = Conf(
        dir, "journal.conf", "listen = 127.0.0.1:0\nsink = journal\nout = " + journalOut + "\n");
    // The same StoreServer is started again with another file. It listens on a newly chosen port,
    // so the first connection is of no use and a second one is opened.
    ASSERT_TRUE(server.StartWith({"--conf", journalConf})) << server.Output();
    Connection second(server.port());
    EXPECT_EQ(second.Post(Envelope(ErrorRecord("journal sink"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_NE(TempDir::read(journalOut + "/reports.jsonl").find("journal sink"), std::string::npos);
    // With the journal as sink, the record goes to reports.jsonl under out and no database is
    // created at all.
    EXPECT_FALSE(TempDir::exists(journalOut + "/reports.db"));
}

// The shared console_token keeps a deployment serving, and the operator is
// told at start to move to users; without one nothing is said.
TEST(ServeSettings, AConsoleTokenStillServesAndIsSaidDeprecatedAtStart)
{
    TempDir dir;
    // Shared by both runs, so that the token line is the one difference between the output with
    // the warning and the output without it.
    const std::string lines =
        "listen = 127.0.0.1:0\nout = " + dir.file("out") + "\nconsole = 127.0.0.1:0\n";
    const std::string warning = "warning: console_token is deprecated";
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.StartWith(
        {"--conf", Conf(dir, "token.conf",
                        lines + "console_token = 0123456789abcdefghijklmnopqrstuvwxyz\n")}))
        << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_NE(server.Output().find(warning), std::string::npos) << server.Output();

    ASSERT_TRUE(server.StartWith({"--conf", Conf(dir, "users.conf", lines)})) << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    // This needs Output to cover the latest run alone, since the first run did print the warning.
    EXPECT_EQ(server.Output().find(warning), std::string::npos) << server.Output();
}

// Each option, from the file with a value it refuses: serve says so with the
// key and its line and exits 2, so the file's value reached the option. The
// same file with the option given right on the command line serves: the
// flag wins.
// A user the core reader may run as: nobody for a root server, else its own.
std::string ReaderUser()
{
    // May be null when the user id has no account entry, which is common in containers; "nobody"
    // is used then as well. The entry belongs to the C library, so the name is copied into the
    // returned string.
    const struct passwd* user = ::getpwuid(::geteuid());
    return ::geteuid() == 0 || user == nullptr ? "nobody" : user->pw_name;
}

TEST(ServeSettings, EveryOptionComesFromTheFileAndTheFlagWins)
{
    TempDir dir;
    // The refused values sit close to good ones where that tells more: 256MB against 256M, or "4
    // G" with a space against 4G, show that a size takes a single letter right after the number.
    // An empty string stands for a key with nothing after its equals sign.
    const std::map<std::string, std::pair<std::string, std::string>> values = {
        // option: {refused in the file, taken on the command line}
        {"--listen", {"127.0.0.1", "127.0.0.1:0"}},
        {"--journal", {"", dir.file("flag.jsonl")}},
        {"--retain-days", {"ninety", "30"}},
        {"--max-store-bytes", {"20X", "20G"}},
        {"--sink", {"both", "store"}},
        {"--debuginfo", {dir.file("no-such-dir"), dir.path()}},
        {"--sources", {dir.file("no-such-dir"), dir.path()}},
        {"--console", {"localhost:", "127.0.0.1:0"}},
        // Read only with --console, so any file name serves here.
        {"--console-tls-cert", {"", dir.file("console.crt")}},
        {"--console-tls-key", {"", dir.file("console.key")}},
        {"--console-behind-proxy", {"maybe", "yes"}},
        {"--max-connections", {"0", "10"}},
        {"--max-per-address", {"-1", "5"}},
        {"--request-deadline", {"0", "60"}},
        {"--idle-timeout", {"1e3", "5"}},
        {"--min-body-rate", {"fast", "2K"}},
        {"--body-rate-window", {"0", "20"}},
        {"--workers", {"257", "2"}},
        {"--client-quota", {"4 G", "4G"}},
        {"--total-quota", {"lots", "100G"}},
        {"--min-free", {"256MB", "256M"}},
        {"--drain-seconds", {"3601", "0"}},
        {"--prune-interval", {"0", "60"}},
        {"--analysis-lease", {"0", "60"}},
        {"--reader-user", {"", ReaderUser()}},
    };
    // Left out because each run below passes --out, which takes the place of the file's store
    // settings. How those give way is tested separately.
    const std::vector<std::string> storeKeys = {"--out", "--store", "--blobs"};
    for (const cli::OptionHelp& option : cli::FindCommand("serve")->options) {
        const std::string name = option.name;
        // Options that have no settings key cannot come from a file, so there is nothing to
        // compare.
        if (!option.setting ||
            std::find(storeKeys.begin(), storeKeys.end(), name) != storeKeys.end()) {
            continue;
        }
        const auto value = values.find(name);
        // An option added to serve without an entry in the table stops the test here, by name,
        // instead of going untested.
        ASSERT_NE(value, values.end()) << name << " has no case here";
        const std::string key = cli::SettingKey(name);
        const std::string conf =
            Conf(dir, key + ".conf",
                 "listen = 127.0.0.1:0\n" + key + " = " + value->second.first + "\n");
        // A directory of its own for each key, so no run starts on a store that an earlier one
        // left behind.
        const std::string out = dir.file("out-" + key);
        const ProgramResult refused =
            RunProgram({VEXIL_REPORT_BIN, "serve", "--conf", conf, "--out", out}, "");
        EXPECT_EQ(refused.status, 2) << name << ": " << refused.err;
        EXPECT_NE(refused.err.find(conf + " line 3: " + key + " does not take"), std::string::npos)
            << name << ": " << refused.err;

        StoreServer server(dir.path(), kKey);
        // The bad value is still in the file. That the server starts shows it is not even checked
        // once the command line gives the option.
        std::vector<std::string> args = {"--conf", conf, "--out", out, name, value->second.second};
        EXPECT_TRUE(server.StartWith(args)) << name << ": " << server.Output();
        EXPECT_EQ(server.Stop(SIGTERM), 0) << name << ": " << server.Output();
    }
}

TEST(ServeSettings, TheStoreOnTheCommandLineBeatsTheFilesStore)
{
    TempDir dir;
    // The file names the store and the blobs separately. If --out replaced the store alone, the
    // blobs would still land in file-blobs, and the checks below would catch it.
    const std::string conf = Conf(dir, "serve.conf",
                                  "listen = 127.0.0.1:0\nstore = " + dir.file("file-store") +
                                      "\nblobs = " + dir.file("file-blobs") + "\n");
    StoreServer server(dir.path(), kKey);
    // --out names the store: neither the file's store nor its blobs apply.
    ASSERT_TRUE(server.StartWith({"--conf", conf, "--out", dir.file("flag-out")}))
        << server.Output();
    Connection connection(server.port());
    // A file record and not an error record, because its content is kept as a blob: that makes one
    // entry under blobs to count.
    EXPECT_EQ(connection.Post(Envelope(FileRecord("smaps", "Rss: 1 kB\n"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_EQ(EventsIn(dir.file("flag-out")), 1u);
    EXPECT_EQ(TempDir::entries(dir.file("flag-out") + "/blobs").size(), 1u);
    // The file's directories must not even be created, which would happen if they were opened
    // first and dropped later.
    EXPECT_FALSE(TempDir::exists(dir.file("file-store")));
    EXPECT_FALSE(TempDir::exists(dir.file("file-blobs")));

    // The file's store (a directory, taken as out) with its blobs.
    ASSERT_TRUE(server.StartWith({"--conf", conf})) << server.Output();
    Connection again(server.port());
    EXPECT_EQ(again.Post(Envelope(FileRecord("smaps", "Rss: 2 kB\n"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    // The database goes into the directory named by store, as with --out, but the blobs follow
    // their own key and not the default place beside it.
    EXPECT_TRUE(TempDir::exists(dir.file("file-store") + "/reports.db"));
    EXPECT_EQ(TempDir::entries(dir.file("file-blobs")).size(), 1u);
}

TEST(ServeSettings, AnUnknownKeyStopsEveryCommandWithItsName)
{
    TempDir dir;
    const std::string conf = Conf(dir, "typo.conf", "listen = 127.0.0.1:0\nretain_dyas = 3\n");
    // decode and import are given a file that does not exist, and issues, prune and console have
    // no store to go to. The unknown key still has to be what is reported, so the settings are
    // read before any of that is looked at.
    const std::vector<std::vector<std::string>> calls = {
        {"serve", "--conf", conf, "--out", dir.file("out")},
        {"decode", "--conf", conf, dir.file("none")},
        {"issues", "--conf", conf},
        {"prune", "--conf", conf},
        {"import", "--conf", conf, dir.file("none")},
        {"console", "--conf", conf},
    };
    for (const auto& call : calls) {
        std::vector<std::string> argv = {VEXIL_REPORT_BIN};
        argv.insert(argv.end(), call.begin(), call.end());
        const ProgramResult result = RunProgram(argv, "");
        EXPECT_EQ(result.status, 2) << call[0] << ": " << result.err;
        EXPECT_NE(result.err.find(conf + " line 3: unknown key \"retain_dyas\""), std::string::npos)
            << call[0] << ": " << result.err;
    }
    // serve was told to use this directory, so its absence shows that it stopped before touching
    // the disk.
    EXPECT_FALSE(TempDir::exists(dir.file("out")));
}

TEST(ServeSettings, EveryStoreCommandFindsTheStoreThroughConf)
{
    TempDir dir;
    const std::string out = dir.file("out");
    StoreServer server(dir.path(), kKey);
    // The journal is written beside the store so that the import further down has a record the
    // store already holds.
    ASSERT_TRUE(server.Start({"--journal", dir.file("j.jsonl")})) << server.Output();
    Connection connection(server.port());
    ASSERT_EQ(connection.Post(Envelope(ErrorRecord("through conf"), kKey)), 200);
    ASSERT_EQ(server.Stop(SIGTERM), 0);
    const std::string conf = Conf(dir, "store.conf", "store = " + server.outDir() + "\n");
    // The cases run in this order on one store with one event. Regroup finds nothing to change,
    // import recognises the journal's record as stored, and prune then still counts 1 event; had
    // import added a copy, it would say 2.
    const struct {
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {
        {{"issues", "--conf", conf}, "through conf"},
        {{"events", "--conf", conf}, "through conf"},
        {{"show", "--conf", conf, "e1"}, "through conf"},
        {{"hosts", "--conf", conf, "--json"}, "\"hosts\":["},
        {{"regroup", "--conf", conf}, "0 of 1 events changed"},
        {{"import", "--conf", conf, dir.file("j.jsonl")}, "(1 already stored,"},
        {{"prune", "--conf", conf}, "kept 1 events"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {VEXIL_REPORT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult result = RunProgram(argv, "");
        EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << c.args[0] << ": " << result.out;
    }
    // The console, which runs until stopped, where the file's console = says.
    StoreServer console(dir.path(), kKey);
    const std::string consoleConf =
        Conf(dir, "console.conf", "store = " + server.outDir() + "\nconsole = 127.0.0.1:0\n");
    // The console does not end by itself, so it is started as a server and counts as ready once
    // the given text appears in its output.
    ASSERT_TRUE(
        console.StartCommand({"console", "--conf", consoleConf}, "console on http://127.0.0.1:"))
        << console.Output();
    EXPECT_EQ(console.Stop(SIGTERM), 0);
    // The file asks for any free port, so this fixed one in the output would mean that the file's
    // console line was not used.
    EXPECT_EQ(console.Output().find("127.0.0.1:8090/"), std::string::npos) << console.Output();
    // --console over the file's, which is not even looked at then.
    const std::string wrongConf =
        Conf(dir, "wrong.conf", "store = " + server.outDir() + "\nconsole = nowhere\n");
    const ProgramResult wrong = RunProgram({VEXIL_REPORT_BIN, "console", "--conf", wrongConf}, "");
    EXPECT_EQ(wrong.status, 2) << wrong.err;
    EXPECT_NE(wrong.err.find(wrongConf + " line 3: console does not take"), std::string::npos)
        << wrong.err;
    // A bare port is enough here; the expected text shows that it is served on 127.0.0.1.
    ASSERT_TRUE(console.StartCommand({"console", "--conf", wrongConf, "--console", "0"},
                                     "console on http://127.0.0.1:"))
        << console.Output();
    EXPECT_EQ(console.Stop(SIGTERM), 0);

    // The file holds a key but no store, and none is given on the command line. The message has to
    // mention the settings file as a way to name one.
    const ProgramResult noStore =
        RunProgram({VEXIL_REPORT_BIN, "issues", "--conf", Conf(dir, "empty.conf", "")}, "");
    EXPECT_EQ(noStore.status, 2) << noStore.err;
    EXPECT_NE(noStore.err.find("store = in the --conf file"), std::string::npos) << noStore.err;
}

TEST(CommandHelp, EveryCommandHasHelpListingEveryOption)
{
    for (const cli::CommandHelp& command : cli::Commands()) {
        // Both ways of asking must give the same kind of page, on standard output and with status
        // 0, since help that was asked for is not an error.
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{VEXIL_REPORT_BIN, command.name, "--help"},
              std::vector<std::string>{VEXIL_REPORT_BIN, "help", command.name}}) {
            const ProgramResult result = RunProgram(argv, "");
            EXPECT_EQ(result.status, 0) << command.name << ": " << result.err;
            // rfind with position 0 finds the text only at the very start, so nothing may be
            // printed before the usage line.
            EXPECT_EQ(result.out.rfind(std::string("Usage: vexil-report ") + command.name, 0), 0u)
                << result.out;
            for (const cli::OptionHelp& option : command.options) {
                EXPECT_NE(result.out.find(std::string("  ") + option.name), std::string::npos)
                    << command.name << " " << option.name;
            }
            EXPECT_NE(result.out.find("Exit status:"), std::string::npos) << command.name;
        }
    }
    // Every option serve's help lists is one its parser knows: without its
    // value it is told so, not called unknown.
    for (const cli::OptionHelp& option : cli::FindCommand("serve")->options) {
        // The option is the last argument, so there is no next word that could be taken for its
        // value. "Wants a value" can come only from a parser that knows the option, which ties the
        // help table to the parser.
        const ProgramResult result = RunProgram({VEXIL_REPORT_BIN, "serve", option.name}, "");
        EXPECT_EQ(result.status, 2) << option.name;
        EXPECT_NE(result.err.find(std::string(option.name) + " wants a value"), std::string::npos)
            << result.err;
    }
}

TEST(CommandHelp, TheWholeHelpSaysKeysSignalsAndExitStatuses)
{
    const ProgramResult result = RunProgram({VEXIL_REPORT_BIN, "--help"}, "");
    EXPECT_EQ(result.status, 0);
    for (const cli::CommandHelp& command : cli::Commands()) {
        // The synopsis comes from the table too, so the list of commands in the general help
        // cannot drift away from the help of a single command.
        EXPECT_NE(
            result.out.find(std::string("vexil-report ") + command.name + " " + command.synopsis),
            std::string::npos)
            << command.name;
        for (const cli::OptionHelp& option : command.options) {
            EXPECT_NE(result.out.find(std::string("  ") + option.name), std::string::npos)
                << command.name << " " << option.name;
        }
    }
    for (const std::string& key : cli::KnownSettingKeys()) {
        // The space after the key matters: without it, console would be found in the line for
        // console_token and a missing entry would go unnoticed.
        EXPECT_NE(result.out.find("  " + key + " "), std::string::npos) << key;
    }
    for (const char* part : {"Settings file:", "case-sensitive", "Signals:", "SIGTERM", "SIGHUP",
                             "SIGXFSZ", "Exit status:", "2  wrong usage"}) {
        EXPECT_NE(result.out.find(part), std::string::npos) << part;
    }

    const ProgramResult version = RunProgram({VEXIL_REPORT_BIN, "--version"}, "");
    EXPECT_EQ(version.status, 0);
    // Checks the form and not a number, so a new release does not break the test: the program's
    // name first, and a digit somewhere.
    EXPECT_EQ(version.out.rfind("vexil-report ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;

    // No command, a misspelt one, an option without its value, and a command without the argument
    // it needs. All end with status 2 and the short usage on standard error, in contrast to help
    // that was asked for, which goes to standard output with status 0.
    const struct {
        std::vector<std::string> argv;
        int status;
    } wrong[] = {
        {{VEXIL_REPORT_BIN}, 2},
        {{VEXIL_REPORT_BIN, "serv"}, 2},
        {{VEXIL_REPORT_BIN, "prune", "--retain-days"}, 2},
        {{VEXIL_REPORT_BIN, "stack"}, 2},
    };
    for (const auto& c : wrong) {
        const ProgramResult call = RunProgram(c.argv, "");
        EXPECT_EQ(call.status, c.status) << call.err;
        EXPECT_NE(call.err.find("usage: vexil-report"), std::string::npos) << call.err;
    }
}

}  // namespace
