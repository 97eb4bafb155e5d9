/*
 * Runs the vexil-report binary as a child process and compares its exit status, standard output
 * and standard error with what stored reports should give. Most tests push JSON records through
 * Made, which normalises and groups them, then Append, which stores them, and then Run, whose text
 * is searched directly or parsed with Json. Append has to come before the command that reads, and
 * the events it returns carry the ids that later commands name. One test fills its store through a
 * running receiver instead, and a parameterised one replays the documented examples against each
 * storage backend.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ConsoleApi.h"
#include "GroupEvent.h"
#include "NormaliseRecord.h"
#include "ReceiverProcess.h"
#include "Store.h"
#include "StoreBackends.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

// POSIX leaves this declaration to the program. Run hands it to posix_spawn so that the command
// gets the environment of the test process.
extern char** environ;

// vexil-report issues | events | show | hosts | regroup run as operators
// run them, against a SQLite store this test fills and keeps open for
// writing, as a running server does.
namespace {

// What one command left behind. The status stays -1 when the command could not be started, which
// matches none of the exit statuses the tests expect.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

class QueryCommandsTest : public ::testing::Test {
protected:
    // A fatal failure inside Open returns from Open alone, but GoogleTest then skips the test
    // body, so the tests can use m_store without checking it for null.
    void SetUp() override
    {
        store::StoreOptions options;
        options.location = m_out;
        Open(options);
    }

    // Opens the store in this process and records how a command line has to name the same store.
    // m_storeArgs and m_blobs are set together here because the location decides both: a
    // PostgreSQL store needs its blob directory named, while a directory store keeps blobs below
    // itself.
    void Open(const store::StoreOptions& options)
    {
        std::string error;
        m_store = store::OpenStore(options, error);
        ASSERT_NE(m_store, nullptr) << error;
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test.
        if (options.location.rfind("postgresql://", 0) == 0) {
            m_storeArgs = {"--store", options.location, "--blobs", options.blobDirectory};
            m_blobs = options.blobDirectory;
        } else {
            m_storeArgs = {"--out", options.location};
            m_blobs = options.location + "/blobs";
        }
    }

    // An event as the intake makes it, received hoursAgo before now.
    model::Event Made(const std::string& record, double hoursAgo, const std::string& blob = "")
    {
        rapidjson::Document document;
        document.Parse(record.data(), record.size());
        EXPECT_FALSE(document.HasParseError()) << record;
        records::Arrival arrival;
        // Hours become milliseconds, and fractions count: 0.5 gives 1,800,000 ms before m_now.
        arrival.receivedMs = m_now - static_cast<int64_t>(hoursAgo * 3600 * 1000);
        arrival.peer = "127.0.0.1:4000";
        arrival.bodySize = static_cast<int64_t>(record.size());
        // The blob goes into the store before the record is normalised, because Put fills in the
        // hash that the arrival carries into NormaliseRecord. An empty blob means the report has
        // no content, and nothing is put.
        if (!blob.empty()) {
            std::string error;
            EXPECT_EQ(m_store->Blobs().Put(blob, arrival.blobSha256, error),
                      store::BlobStore::PutResult::kStored)
                << error;
            arrival.blobSize = static_cast<int64_t>(blob.size());
        }
        model::Event event;
        std::string reason;
        EXPECT_TRUE(records::NormaliseRecord(document, records::CheckRecord(document), arrival,
                                             event, reason))
            << reason;
        // Grouping needs the normalised event, so it runs last. A test that wants another
        // fingerprint or receiving time has to overwrite it after Made returns.
        grouping::GroupEvent(event);
        return event;
    }

    // Takes a copy, lets the store fill in the event and issue ids, and returns that copy. The
    // caller's own vector keeps its old values, so tests that need ids use the returned one.
    std::vector<model::Event> Append(std::vector<model::Event> events)
    {
        std::string error;
        EXPECT_TRUE(m_store->Append(events, error)) << error;
        return events;
    }

    // Starts the command, waits for it and collects what it wrote. The arguments are taken by
    // value because the program name is put in front and argv points into these very strings.
    Result Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "vexil-report");
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // The pointers hold only while args is left alone, so the insertion above has to come
            // first. The list ends with a null pointer, as posix_spawn requires.
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        const std::string outPath = m_dir.file("stdout");
        const std::string errPath = m_dir.file("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so a long output cannot block the child while
        // this process waits. Each run reuses the two names, and O_TRUNC keeps the tail of a
        // longer earlier output from showing up in a shorter one.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, VEXIL_REPORT_BIN, &actions, nullptr, argv.data(), environ);
        // Destroyed before the result is looked at, so the failure path releases it too.
        posix_spawn_file_actions_destroy(&actions);
        Result result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << VEXIL_REPORT_BIN;
            return result;
        }
        // The files are read after the wait, when a command that has ended has written everything
        // it will write.
        result.status = ChildProcess::Wait(pid, std::chrono::seconds(30));
        result.out = TempDir::read(outPath);
        result.err = TempDir::read(errPath);
        return result;
    }

    // A parse error is recorded but does not end the test, and the message shows the text. Strings
    // taken from the result point into the document, so a caller that keeps one has to keep the
    // document as well.
    static rapidjson::Document Json(const std::string& text)
    {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        EXPECT_FALSE(document.HasParseError()) << text;
        return document;
    }

    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the store is closed before its directory object goes.
    TempDir m_dir;
    std::string m_out = m_dir.file("out");
    std::unique_ptr<store::Store> m_store;
    // How the commands name the store, and where its blobs are.
    std::vector<std::string> m_storeArgs = {"--out", m_out};
    std::string m_blobs = m_out + "/blobs";
    // Read once per test, so the ages given to Made are all measured from one instant.
    const int64_t m_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
};

std::string Error(const std::string& app, const std::string& host, const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":")" + app + R"(","identity_ip":")" + host +
           R"(","error_no":17,"app_version":"7.1","logdata":")" + text + R"(","uuid":"u-)" + host +
           R"("})";
}

// In a raw string, \n stays a backslash and a letter. It turns into a line break when the JSON is
// parsed, which gives the backtrace its frames, thread list and address list. The uuid has the
// form that Error gives host 10.0.0.3.
const std::string kCrash =
    R"({"client_name":"agent","client_ip":"10.0.0.3","client_version":"7.1","type":"clientcrash",)"
    R"("crash_info":"demo: SIGSEGV in scanner thread Linux 6.1","uuid":"u-10.0.0.3",)"
    R"("backtrace_info":"#0 0x00005555 in Scanner::Run()\n#1 0x00007fff in start_thread\ntid=1 name=a state=S\n\n\nHost Ip List:\n 10.0.0.3"})";

const std::string kHostile =
    R"({"client_name":"evil\u001b[2J","client_ip":"10.0.0.9","client_version":"7.1",)"
    R"("kill_reason":3,"kill_info":"line\nforged\u0007 \u001b]0;title\u0007","type":"killself",)"
    R"("uuid":"u-evil","backtrace_info":"tid=1 name=\u001b[31mred state=S"})";

TEST_F(QueryCommandsTest, IssuesAsATableAndAsJson)
{
    // Four events make three issues: the first two differ in host and in the number below /proc,
    // and grouping treats them as one fault. The last one is 720 hours old, for the --since check
    // further down.
    Append({Made(Error("agent", "10.0.0.1", "open /proc/11/fd failed"), 3),
            Made(Error("agent", "10.0.0.2", "open /proc/99/fd failed"), 2), Made(kCrash, 1),
            Made(Error("old", "10.0.0.1", "long ago"), 24 * 30)});

    const Result table = Run({"issues", "--out", m_out});
    ASSERT_EQ(table.status, 0) << table.err;
    // Splits at line breaks and drops an unterminated rest, so the expected four lines are the
    // header and three issues, each properly ended.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> split;
        size_t start = 0;
        for (size_t end; (end = table.out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            split.push_back(table.out.substr(start, end - start));
        }
        return split;
    }();
    ASSERT_EQ(lines.size(), 4u) << table.out;
    // The 28 characters end inside the next heading. They fix the padding: KIND and APP are as
    // wide as "error" and "agent", with two blanks between columns.
    EXPECT_EQ(lines[0].substr(0, 28), "ID  KIND   APP    COUNT  HOS");
    EXPECT_NE(lines[0].find("FIRST SEEN           LAST SEEN            TITLE"), std::string::npos);
    // Ids are the store's own (a batch may leave gaps): the columns after them.
    EXPECT_EQ(lines[1].substr(2, 22), "  crash  agent      1 ");
    EXPECT_NE(lines[1].find("demo: SIGSEGV in scanner thread at Scanner::Run"), std::string::npos);
    // Rows run from the latest sighting to the oldest: the crash of 1 hour ago, then the error
    // issue last seen 2 hours ago. The count of 2 shows that both hosts' errors landed in it.
    EXPECT_EQ(lines[2].substr(0, 24), "i1  error  agent      2 ");
    EXPECT_EQ(lines[1][0], 'i');
    EXPECT_NE(lines[2].find("error 17: open /proc/"), std::string::npos);
    // Every row's title starts in one column.
    EXPECT_EQ(lines[1].find("demo:"), lines[0].find("TITLE"));

    const Result recent = Run({"issues", "--out", m_out, "--since", "7d", "--json"});
    ASSERT_EQ(recent.status, 0) << recent.err;
    const rapidjson::Document json = Json(recent.out);
    ASSERT_EQ(json["total"].GetInt64(), 2);
    EXPECT_STREQ(json["issues"][0]["kind"].GetString(), "crash");
    EXPECT_EQ(json["issues"][1]["hosts"].GetInt64(), 2);

    // Mixes --name=value with --name value, so both spellings of an option have to be understood
    // in one command.
    const Result filtered = Run({"issues", "--out=" + m_out, "--kind=error", "--app", "old"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_NE(filtered.out.find("long ago"), std::string::npos);
    EXPECT_EQ(filtered.out.find("agent"), std::string::npos);

    // With one row shown of three, the footer has to give the offset at which the next page
    // starts, 0 + 1 = 1.
    const Result paged = Run({"issues", "--out", m_out, "--limit", "1"});
    EXPECT_NE(paged.out.find("(1 of 3 issues; --offset 1 for the next page)"), std::string::npos)
        << paged.out;
}

TEST_F(QueryCommandsTest, EventsShowAndHosts)
{
    // The fourth report comes with a 10-byte blob. Its app_name is vexil_client, yet the checks
    // below expect the program "agent", which this record holds in its logfile name alone.
    const std::vector<model::Event> events = Append(
        {Made(Error("agent", "10.0.0.1", "open /proc/11/fd failed"), 3),
         Made(Error("agent", "10.0.0.2", "open /proc/99/fd failed"), 2), Made(kCrash, 1),
         Made(R"({"app_name":"vexil_client","client_ip":"10.0.0.3","cur_version":"7.1",)"
              R"("type":"log","file_type":"core","logfile":"agent_b1797897600_g3f2c9e1_core.42",)"
              R"("base64":1,"vm_id":"","uuid":"u-10.0.0.3","compress":"zlib","logdata":""})",
              0.5, "core bytes")});

    const Result listed =
        Run({"events", "--out", m_out, "--issue", "i" + std::to_string(events[0].issueId)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The blank after each id keeps "e2 " from matching a longer id such as e21. The crash, e3,
    // belongs to another issue and must be absent.
    EXPECT_NE(listed.out.find("e2 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("e1 "), std::string::npos);
    EXPECT_EQ(listed.out.find("e3 "), std::string::npos);
    EXPECT_LT(listed.out.find("e2 "), listed.out.find("e1 "));  // newest first

    const Result crash = Run({"show", "--out", m_out, "e" + std::to_string(events[2].id)});
    ASSERT_EQ(crash.status, 0) << crash.err;
    // Each part is looked for separately, so the order of the sections is not checked. The line
    // breaks inside the parts tie them to whole lines and to the indentation. The top frame
    // appears without its address and parentheses.
    for (const char* part :
         {"event e3\n", "kind         crash\n", "app          agent\n",
          "  client_name      \"agent\"\n", "  backtrace_info   (below, ", "\nbacktrace\n",
          "  #0 0x00005555 in Scanner::Run()\n", "  tid=1 name=a state=S\n",
          "\ntop frames (as grouped)\n  Scanner::Run\n"}) {
        EXPECT_NE(crash.out.find(part), std::string::npos) << part << "\n" << crash.out;
    }

    const Result dump = Run({"show", "--out", m_out, "e4"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("app          agent\n"), std::string::npos) << dump.out;
    // A blob's file is named by its hash, so the path can be worked out from the event and
    // compared with both the text and the JSON form.
    const std::string blobPath = m_out + "/blobs/" + events[3].blobSha256;
    EXPECT_NE(dump.out.find("content      " + blobPath + ", 10 bytes"), std::string::npos)
        << dump.out;
    EXPECT_EQ(TempDir::read(blobPath), "core bytes");
    const rapidjson::Document dumpJson = Json(Run({"show", "--out", m_out, "e4", "--json"}).out);
    EXPECT_EQ(dumpJson["blob_path"].GetString(), blobPath);
    EXPECT_STREQ(dumpJson["event"]["record"]["blob_sha256"].GetString(),
                 events[3].blobSha256.c_str());

    const Result issue = Run({"show", "--out", m_out, "i" + std::to_string(events[0].issueId)});
    ASSERT_EQ(issue.status, 0) << issue.err;
    EXPECT_NE(issue.out.find("events       2\n"), std::string::npos) << issue.out;
    EXPECT_NE(issue.out.find("u-10.0.0.1"), std::string::npos);
    EXPECT_NE(issue.out.find("latest events\n"), std::string::npos);

    const Result hosts = Run({"hosts", "--out", m_out});
    ASSERT_EQ(hosts.status, 0) << hosts.err;
    EXPECT_NE(hosts.out.find("u-10.0.0.3  10.0.0.3"), std::string::npos) << hosts.out;
    EXPECT_NE(hosts.out.find("core-dump=1 crash=1"), std::string::npos) << hosts.out;
    const rapidjson::Document hostsJson = Json(Run({"hosts", "--out", m_out, "--json"}).out);
    // Four events but three hosts, since the crash and the core dump share the uuid u-10.0.0.3.
    // That host's line above therefore counts one of each.
    EXPECT_EQ(hostsJson["hosts"].Size(), 3u);
}

TEST_F(QueryCommandsTest, HostileTextsReachTheTerminalEscaped)
{
    const std::vector<model::Event> events = Append({Made(kHostile, 1)});
    // Covers both lists and both detail views, since each of them prints texts taken from the
    // report.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"issues", "--out", m_out},
          std::vector<std::string>{"events", "--out", m_out},
          std::vector<std::string>{"show", "--out", m_out, "e1"},
          std::vector<std::string>{"show", "--out", m_out, "i1"}}) {
        const Result result = Run(args);
        ASSERT_EQ(result.status, 0) << args[0] << ": " << result.err;
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << args[0] << ":\n" << result.out;
        EXPECT_EQ(result.out.find('\x07'), std::string::npos) << args[0];
        // The kill text holds a line break before "forged". Printed raw, it would start a line
        // that looks like the command's own output.
        EXPECT_EQ(result.out.find("\nforged"), std::string::npos) << args[0];
    }
    // Escaping has to keep the text readable: the ESC byte appears as the four characters \x1b,
    // with the rest of the sequence after it.
    EXPECT_NE(Run({"show", "--out", m_out, "e1"}).out.find("name=\\x1b[31mred"), std::string::npos);
}

// A last-log event's tail as `show` prints it and as the console hands it
// out: both read the one Base64 rule, the agent's, so that they give the same
// bytes for an event or both none.
TEST_F(QueryCommandsTest, ShowAndTheConsoleDownloadGiveOneLogTailTheSameBytes)
{
    struct Case {
        const char* logdata;  // as the record holds it, JSON-escaped
        const char* tail;     // nullptr: not the agent's Base64, no tail at all
    };
    // The first two are well formed, one with padding (14 bytes in 20 characters) and one without
    // (18 bytes in 24). The doubled backslashes leave \r\n and \n as JSON escapes, so the stored
    // value holds real line breaks, which a lenient decoder would skip.
    const Case cases[] = {
        {"bGluZSAxCmxpbmUgMgo=", "line 1\nline 2\n"},
        {"bGluZSAxCmxpbmUgMgpsYXN0", "line 1\nline 2\nlast"},
        {"bGluZSAxCmxp\\r\\nbmUgMgo=", nullptr},  // a line break inside
        {"bGluZSAxCmxpbmUgMgo=\\n", nullptr},     // one after the padding
        {"bGluZSAxCg==bGluZSAyCg==", nullptr},    // padding inside
        {"bGluZSAxCmxpbmUgMgo", nullptr},         // padding missing
    };
    std::vector<model::Event> made;
    for (const auto& c : cases) {
        made.push_back(Made(R"({"type":"err_log","vm_id":"","app_name":"agent",)"
                            R"("identity_ip":"10.0.0.5","error_no":2,"app_version":"7.1",)"
                            R"("logdata":")" +
                                std::string(c.logdata) + R"(","uuid":"u-10.0.0.5"})",
                            1));
    }
    const std::vector<model::Event> events = Append(made);
    // The console reads through the store object of this process, while show opens the same store
    // from its own process.
    console::ConsoleApi console(*m_store, console::ConsoleApiOptions{});
    for (size_t i = 0; i < events.size(); ++i) {
        const Case& c = cases[i];
        // The refused cases must be of this kind too. Otherwise a missing tail could come from the
        // kind of event rather than from its Base64.
        ASSERT_EQ(events[i].kind, model::EventKind::kLastLog) << c.logdata;
        const std::string label = "e" + std::to_string(events[i].id);
        const Result shown = Run({"show", "--out", m_out, label});
        ASSERT_EQ(shown.status, 0) << shown.err;
        http::HttpRequest request;
        request.method = "GET";
        request.path = "/api/events/" + std::to_string(events[i].id) + "/download";
        const http::HttpResponse download = console.Handle(request, m_now, "command line");
        // Both sides have to refuse together: the download answers 404 and show leaves out the
        // whole section, heading included.
        if (c.tail == nullptr) {
            EXPECT_EQ(download.status, 404) << c.logdata << ": " << download.body;
            EXPECT_EQ(shown.out.find("\nlog tail\n"), std::string::npos) << c.logdata << shown.out;
            continue;
        }
        ASSERT_EQ(download.status, 200) << c.logdata << ": " << download.body;
        EXPECT_EQ(download.body, c.tail);
        // show prints each line of the tail indented, nothing else after it.
        std::string lines;
        std::istringstream tail(download.body);
        for (std::string line; std::getline(tail, line);) {
            lines += "  " + line + "\n";
        }
        EXPECT_NE(shown.out.find("\nlog tail\n" + lines), std::string::npos) << c.logdata << "\n"
                                                                             << shown.out;
    }
}

TEST_F(QueryCommandsTest, WrongUsageAndMissingThingsAreSaid)
{
    Append({Made(kCrash, 1)});
    // Status 2 stands for a command that is wrongly written, status 1 for a well-formed one whose
    // store, event or issue does not exist. In both cases the message belongs on the standard
    // error and the standard output stays empty, so a script reading it gets nothing by mistake.
    // Naming two stores at once is refused like naming none.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"issues"}, 2, "give the store as --out DIR or --store URL"},
        {{"issues", "--out", m_dir.file("none")}, 1, "no store in "},
        {{"issues", "--out", m_out, "--kind", "file"}, 2, "kind \"file\" is not one of"},
        {{"issues", "--out", m_out, "--since", "yesterday"}, 2, "since: \"yesterday\" is neither"},
        {{"issues", "--out", m_out, "--colour", "red"}, 2, "unknown option --colour"},
        {{"issues", "--out", m_out, "--limit"}, 2, "--limit needs a value"},
        {{"issues", "--out", m_out, "--store", "postgresql://x"}, 2, "give the store as"},
        {{"events", "--out", m_out, "--issue", "e1"}, 2, "is not an issue id"},
        {{"show", "--out", m_out, "e999"}, 1, "no event 999"},
        {{"show", "--out", m_out, "i999"}, 1, "no issue 999"},
        {{"show", "--out", m_out, "12"}, 2, "is not an event (e123) or an issue (i45)"},
        {{"show", "--out", m_out}, 2, "name one event or issue"},
        {{"hosts", "--out", m_out, "extra"}, 2, "unexpected argument \"extra\""},
        {{"issues", "--out", m_out, "--query", "kind:crash app:"},
         2,
         "query: at 16: expected a value after \"app:\""},
        // A state the store does not keep: refused by the store, by name,
        // as wrong usage rather than a failed store.
        {{"issues", "--out", m_out, "--query", "is:unresolved is:frozen"},
         2,
         "cannot filter by is:frozen"},
    };
    for (const auto& c : cases) {
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << c.message;
    }
    // A query does not make a store where there was none.
    struct stat status;
    EXPECT_NE(::stat(m_dir.file("none").c_str(), &status), 0);
}

TEST_F(QueryCommandsTest, RegroupAppliesTheRulesToStoredEvents)
{
    // Two events of one fault that an older rule put into two issues.
    std::vector<model::Event> events = {
        Made(Error("agent", "10.0.0.1", "open /proc/11/fd failed"), 2),
        Made(Error("agent", "10.0.0.2", "open /proc/99/fd failed"), 1)};
    // Different fingerprints, old-rule-0 and old-rule-1, make the store open two issues, and
    // version 0 differs from the version 1 that regroup reports below. The query after Append
    // confirms this starting point.
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].fingerprint = "old-rule-" + std::to_string(i);
        events[i].groupingVersion = 0;
    }
    Append(events);
    ASSERT_EQ(Json(Run({"issues", "--out", m_out, "--json"}).out)["total"].GetInt64(), 2);

    const Result regrouped = Run({"regroup", "--out", m_out});
    ASSERT_EQ(regrouped.status, 0) << regrouped.err;
    // Both events leave their old fingerprints for the one that today's rules give them, so both
    // count as changed and they end in one issue holding two events.
    EXPECT_EQ(regrouped.out, "grouping version 1: 2 of 2 events changed, 1 issues\n");
    const rapidjson::Document after = Json(Run({"issues", "--out", m_out, "--json"}).out);
    ASSERT_EQ(after["total"].GetInt64(), 1);
    EXPECT_EQ(after["issues"][0]["count"].GetInt64(), 2);

    // Nothing left to change the second time; the writer this test holds
    // open still writes, and the commands see it at once.
    EXPECT_EQ(Run({"regroup", "--out", m_out}).out,
              "grouping version 1: 0 of 2 events changed, 1 issues\n");
    // A crash matches no stored fault, so the total goes from 1 to 2.
    Append({Made(kCrash, 0)});
    EXPECT_EQ(Json(Run({"issues", "--out", m_out, "--json"}).out)["total"].GetInt64(), 2);
}

TEST_F(QueryCommandsTest, TriageChangesNamedIssuesOrEveryMatchingOne)
{
    // Three issues: an error of "agent", a crash of "agent" and an error of "old". Each filter
    // used below is chosen to separate one of them from the others.
    const std::vector<model::Event> events =
        Append({Made(Error("agent", "10.0.0.1", "open /proc/11/fd failed"), 3), Made(kCrash, 1),
                Made(Error("old", "10.0.0.1", "long ago"), 2)});
    const std::string crash = "i" + std::to_string(events[1].issueId);

    const Result resolved = Run({"triage", "resolve", crash, "--version", "7.10", "--out", m_out});
    ASSERT_EQ(resolved.status, 0) << resolved.err;
    EXPECT_EQ(resolved.out, "resolve: 1 issue changed\n");
    rapidjson::Document listed =
        Json(Run({"issues", "--out", m_out, "--status", "resolved", "--json"}).out);
    ASSERT_EQ(listed["total"].GetInt64(), 1);
    EXPECT_STREQ(listed["issues"][0]["resolved_in_version"].GetString(), "7.10");
    // An event of 7.1 (before 7.10) leaves it resolved.
    Append({Made(kCrash, 0)});
    // The new crash joins the resolved issue. Read as decimal numbers, 7.1 and 7.10 would be
    // equal, so this fails if versions are not compared part by part.
    listed = Json(Run({"issues", "--out", m_out, "--status", "resolved", "--json"}).out);
    EXPECT_EQ(listed["total"].GetInt64(), 1);

    // Every error issue of the program "agent", whatever the page.
    const Result ignored = Run({"triage", "ignore", "all", "--kind", "error", "--app", "agent",
                                "--events", "5", "--out", m_out, "--json"});
    ASSERT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_EQ(Json(ignored.out)["changed"].GetInt64(), 1);
    listed = Json(Run({"issues", "--out", m_out, "--status", "ignored", "--json"}).out);
    ASSERT_EQ(listed["total"].GetInt64(), 1);
    EXPECT_EQ(listed["issues"][0]["id"].GetInt64(), events[0].issueId);
    EXPECT_EQ(listed["issues"][0]["until_events"].GetInt64(), 5);

    std::vector<store::AuditRow> audit;
    std::string error;
    ASSERT_TRUE(m_store->ListAudit(0, 10, audit, error)) << error;
    // One entry for each of the two commands, the newest first: index 0 is the ignore and index 1
    // the resolve, whose target is the issue as the user named it.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].action, "triage ignore");
    EXPECT_EQ(audit[0].actor, "command line");
    EXPECT_EQ(audit[1].target, crash);

    // Wrong usage changes nothing.
    const std::vector<std::vector<std::string>> wrong = {
        {"triage", "resolve"},
        {"triage", "delete", crash},
        {"triage", "resolve", crash, "--kind", "error"},
        {"triage", "snooze", crash},
        {"triage", "ignore", "x12"},
    };
    for (std::vector<std::string> args : wrong) {
        // The store is named in each of them, so status 2 cannot come from a missing --out.
        args.insert(args.end(), {"--out", m_out});
        EXPECT_EQ(Run(args).status, 2) << args[1] << " " << (args.size() > 2 ? args[2] : "");
    }
    // Well formed but naming no stored issue, hence 1 rather than 2. The audit list still has two
    // entries afterwards, so neither this nor the wrong commands were recorded.
    EXPECT_EQ(Run({"triage", "resolve", "i999999", "--out", m_out}).status, 1);
    ASSERT_TRUE(m_store->ListAudit(0, 10, audit, error)) << error;
    EXPECT_EQ(audit.size(), 2u);

    // Merged, then split off again; regroup keeps both.
    const std::string old = "i" + std::to_string(events[2].issueId);
    // The issue named first goes into the one named last, which leaves two issues. Splitting the
    // event off again makes three, the total checked at the end.
    const Result merged = Run({"triage", "merge", old, crash, "--out", m_out});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, "merge: " + old + " into " + crash + "\n");
    const std::string event = "e" + std::to_string(events[2].id);
    const Result split = Run({"triage", "split", event, "--out", m_out, "--json"});
    ASSERT_EQ(split.status, 0) << split.err;
    const int64_t own = Json(split.out)["issue_id"].GetInt64();
    // Split takes an event, so an issue id is refused as wrong usage, and so is merging an issue
    // with itself.
    EXPECT_EQ(Run({"triage", "split", "i3", "--out", m_out}).status, 2);
    EXPECT_EQ(Run({"triage", "merge", crash, crash, "--out", m_out}).status, 2);
    ASSERT_EQ(Run({"regroup", "--out", m_out}).status, 0);
    model::Event stored;
    ASSERT_TRUE(m_store->GetEvent(events[2].id, stored, error)) << error;
    // Regroup recomputes groups by rule, but the event has to stay in the issue that the split
    // gave it.
    EXPECT_EQ(stored.issueId, own);
    EXPECT_EQ(Json(Run({"issues", "--out", m_out, "--json"}).out)["total"].GetInt64(), 3);
}

TEST_F(QueryCommandsTest, ReadWhileTheServerWrites)
{
    const std::string key = "K3y!pa55";
    ASSERT_EQ(::mkdir(m_dir.file("serve").c_str(), 0700), 0);
    ReceiverOptions options;
    options.extraArgs = {"--sink", "store"};
    ReceiverProcess receiver(m_dir.file("serve"), key, options);
    ASSERT_TRUE(receiver.Start());
    // Sends a record as an agent would: encrypted with the key the receiver was started with, then
    // written as hex because the cipher bytes cannot stand in a JSON string. A fatal failure in
    // here leaves the lambda but not the test.
    const auto post = [&](const std::string& record) {
        std::string cipher;
        ASSERT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(key, record, cipher));
        EXPECT_EQ(receiver.Post(R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) +
                                R"("})"),
                  200);
    };
    post(Error("agent", "10.0.0.1", "open /proc/11/fd failed"));
    post(kCrash);
    const std::vector<std::string> store = {"--out", receiver.outDir(), "--json"};
    // ASSERT macros need a function that returns void, so a failed command is reported with EXPECT
    // and gives -1, which equals no expected total.
    const auto total = [&] {
        std::vector<std::string> args = {"issues"};
        args.insert(args.end(), store.begin(), store.end());
        const Result result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.status == 0 ? Json(result.out)["total"].GetInt64() : -1;
    };
    EXPECT_EQ(total(), 2);
    // A 200 means stored: the next command sees the report at once.
    post(Error("agent", "10.0.0.2", "open /proc/99/fd failed"));
    post(Error("monitor", "10.0.0.2", "disk full"));
    // The second agent error joins the issue already there, and the one from "monitor" opens a new
    // one: 2 + 1 = 3.
    EXPECT_EQ(total(), 3);
    const Result events = Run({"events", "--out", receiver.outDir(), "--kind", "error"});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_NE(events.out.find("monitor"), std::string::npos) << events.out;
    EXPECT_EQ(receiver.Stop(), 0);
}

// The reports of docs/operations.md's examples: the demo agent's, from two
// hosts, at fixed times.
std::vector<std::string> DocumentedReports()
{
    // These values include their own JSON quotes, so the record texts around them leave the quotes
    // out. The first three reports come from this host and the last two from the other. Their
    // order matters, because the test spaces the receiving times by it.
    const std::string hostA = R"("192.0.2.10")";
    const std::string uuidA = R"("6f1c2a9e-0d3b-4c57-9a18-3e5d00000001")";
    const std::string uuidB = R"("6f1c2a9e-0d3b-4c57-9a18-3e5d00000002")";
    return {
        R"({"type":"err_log","vm_id":"","app_name":"demo-agent","identity_ip":)" + hostA +
            R"(,"error_no":17,"app_version":"5.2.1-demo","logdata":"demo: cannot read /etc/demo/rules.conf","uuid":)" +
            uuidA + "}",
        R"({"client_name":"demo-agent","client_ip":)" + hostA +
            R"(,"client_version":"5.2.1-demo","type":"clientcrash","crash_info":"demo: SIGSEGV in scanner thread Linux 6.1.0-18-amd64 x86_64; 4 CPUs","uuid":)" +
            uuidA +
            R"(,"backtrace_info":"#0 0x00005555 in Scanner::Run()\n#1 0x00007fff in start_thread\ntid=4242 name=demo-agent state=S\n\n\nHost Ip List:\n 192.0.2.10"})",
        R"({"client_name":"demo-agent","client_ip":)" + hostA +
            R"(,"client_version":"5.2.1-demo","kill_reason":3,"kill_info":"demo: watchdog expired Linux 6.1.0-18-amd64 x86_64; 4 CPUs","type":"killself","uuid":)" +
            uuidA + R"(,"backtrace_info":"tid=4242 name=demo-agent state=S"})",
        R"({"app_name":"vexil_client","client_ip":"192.0.2.11","cur_version":"5.2.0","type":"log","file_type":"core","logfile":"demo-agent_b1797897600_g3f2c9e1_core.4242","base64":1,"vm_id":"","uuid":)" +
            uuidB + R"(,"compress":"zlib","logdata":""})",
        R"({"type":"err_log","vm_id":"","app_name":"demo-agent","identity_ip":"192.0.2.11","error_no":17,"app_version":"5.2.0","logdata":"demo: cannot read /etc/demo/rules.conf","uuid":)" +
            uuidB + "}",
    };
}

// The shell's words of a command line: blanks divide, '...' quotes.
std::vector<std::string> Words(const std::string& line)
{
    // Quotes are dropped and join with what touches them: issues --query 'is:unresolved app:x'
    // gives three words. inWord is kept apart from word so that '' still yields an empty word,
    // while a run of blanks yields none. Backslashes and double quotes have no special meaning
    // here.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Replaces every occurrence from left to right. Going on behind the inserted text keeps a
// replacement that contains the searched text from being replaced again without end. The searched
// text must not be empty, as that would match everywhere.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every "```console cli" block of docs/operations.md: "$ vexil-report ..."
// and the output it gives for the documented reports, /srv/vexil/out being
// the store; the same answers from every backend.
class DocumentedExamplesTest : public QueryCommandsTest,
                               public ::testing::WithParamInterface<StoreBackend> {
protected:
    // Does not call the base SetUp, so the backend's store is the one opened. An empty location
    // means the backend cannot be used here: the test is skipped with the reason given, and its
    // body does not run.
    void SetUp() override
    {
        std::string reason;
        const store::StoreOptions options = GetParam().fresh(m_dir.path(), reason);
        if (options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        Open(options);
    }
};

TEST_P(DocumentedExamplesTest, GiveTheirOutput)
{
    const int64_t start = 1797956111000;  // 2026-12-22T16:15:11Z
    std::vector<model::Event> events;
    int64_t second = 0;
    for (const std::string& record : DocumentedReports()) {
        // Made stamps the event with the current time, which is then replaced by fixed times one
        // second apart, since the documented output shows dates. The record with a logfile gets a
        // blob, and the others get none.
        model::Event event = Made(
            record, 0,
            record.find("\"logfile\"") != std::string::npos ? "core of demo-agent pid 4242\n" : "");
        event.receivedMs = start + 1000 * second++;
        events.push_back(event);
    }
    Append(events);

    std::ifstream in(VEXIL_OPERATIONS_DOC);
    std::stringstream document;
    document << in.rdbuf();
    const std::string text = document.str();
    const std::string open = "```console cli\n";
    int examples = 0;
    // The first three backquotes after the opening line end a block, so a documented output cannot
    // contain them itself.
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t body = at + open.size();
        const size_t end = text.find("```", body);
        ASSERT_NE(end, std::string::npos);
        const std::string block = text.substr(body, end - body);
        const size_t lineEnd = block.find('\n');
        const std::string command = block.substr(0, lineEnd);
        // The prefix is 15 characters long and is cut off below, because Run adds the program name
        // itself.
        ASSERT_EQ(command.substr(0, 15), "$ vexil-report ") << command;
        std::vector<std::string> args;
        for (const std::string& word : Words(command.substr(15))) {
            // The documented store path is swapped for this backend's arguments together with the
            // option before it. "--out /srv/vexil/out" may thus become "--store URL --blobs DIR".
            // The document has to write the option and the path as two words for this to match.
            if (word == "/srv/vexil/out") {
                args.pop_back();  // --out
                args.insert(args.end(), m_storeArgs.begin(), m_storeArgs.end());
            } else {
                args.push_back(word);
            }
        }
        // A refused command's block ends in "[exit status N]" after what it
        // writes to the standard error.
        std::string expected = block.substr(lineEnd + 1);
        int status = 0;
        const std::string marker = "[exit status ";
        const size_t mark = expected.rfind(marker);
        // The marker counts only at the start of a line, so the same words within an output line
        // stay part of the output. From "[exit status 2]" stoi reads 2 and stops at the bracket,
        // and the marker is then cut off the expected text.
        if (mark != std::string::npos && (mark == 0 || expected[mark - 1] == '\n')) {
            status = std::stoi(expected.substr(mark + marker.size()));
            expected.erase(mark);
        }
        const Result result = Run(args);
        EXPECT_EQ(result.status, status) << command << "\n" << result.err;
        // The whole text has to match, from the standard output for status 0 and from the standard
        // error otherwise. The real blob directory differs from run to run, so it is first turned
        // into the documented one.
        EXPECT_EQ(Replaced(status == 0 ? result.out : result.err, m_blobs, "/srv/vexil/out/blobs"),
                  expected)
            << command;
        ++examples;
    }
    // If the document could not be read or its blocks were marked differently, the loop would
    // check nothing and pass. This lower bound makes that a failure.
    EXPECT_GE(examples, 5);
}

// The backend's name becomes part of the test name, so it must be unique and consist of characters
// GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, DocumentedExamplesTest, ::testing::ValuesIn(StoreBackends()),
                         [](const auto& backend) { return backend.param.name; });

}  // namespace
