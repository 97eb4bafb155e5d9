/*
 * Runs the report server as a child process on an empty store, sends it events through the agent
 * tool, and checks what its analysis wrote. The fixture starts the server first, learns the chosen
 * port from its output, and then writes the configuration that points the tool at it. A reader
 * thread collects the server's output while the test searches it, so the two share one buffer
 * under a mutex. Each wait resumes after the line matched before, so a test must wait for lines in
 * the order the server prints them. The store is opened directly once the server has been stopped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "CoreMaker.h"
#include "Store.h"
#include "TempDir.h"

namespace {

using namespace model;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Goes into both the server's receiver.conf and the tool's report.conf, so both sides hold the
// same value.
constexpr const char* kKey = "k3y-Dump";

// Binary mode keeps a core's bytes as they are. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `vexil-report serve` on the store in dir, its output read as it comes.
class Server {
public:
    // If the pipe cannot be made, m_pid stays -1 and no reader is started; Stop and the destructor
    // both cope with that state.
    explicit Server(const TempDir& dir) : m_dir(dir.path())
    {
        const std::string conf =
            dir.write("receiver.conf", std::string("payload_key = ") + kKey + "\n");
        ::chmod(conf.c_str(), 0600);
        int fds[2];
        // Both ends close on exec. The child's copies made by dup2 do not inherit the flag, so the
        // server keeps the pipe just as its standard output and error.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // Port 0 lets the kernel choose a free port, so the real one has to be read from the
        // listening line.
        std::vector<std::string> argv{
            VEXIL_REPORT_BIN, "serve",        "--listen",    "127.0.0.1:0",          "--conf", conf,
            "--out",          m_dir + "/out", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR};
        // execv takes mutable pointers ended by a null. They point into argv's strings, so argv
        // must not change after this. All of it is built before the fork, which leaves the child
        // little to do before it execs.
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(&arg[0]);
        }
        pointers.push_back(nullptr);
        // The child exits with 127 if execv returns. If fork itself fails, m_pid is -1, and
        // closing the write end below lets the reader finish at once.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::unsetenv("DEBUGINFOD_URLS");
            ::execv(VEXIL_REPORT_BIN, pointers.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The thread ends when read reports end of file, which needs every write end closed; that
        // is why the parent closes its own first. The descriptor is captured by value because fds
        // is gone once the constructor returns.
        m_reader = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            ssize_t n = 0;
            // The blocking read happens outside the lock, so a quiet server does not hold up
            // WaitFor or Output.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_output.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
        });
    }
    ~Server()
    {
        // Stopping comes before joining: the reader waits for the server's end of the pipe to
        // close, so the other order would hang on a running server.
        Stop();
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Waits (at most timeout) for a line that contains text; the line.
    std::string WaitFor(const std::string& text, std::chrono::seconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Starts at m_seen, so a line consumed by an earlier wait is not found again, and
                // one printed before it is missed.
                const size_t at = m_output.find(text, m_seen);
                if (at != std::string::npos) {
                    const size_t start = m_output.rfind('\n', at);
                    const size_t end = m_output.find('\n', at);
                    // Moves past the whole line. With the output "a\nb x\n" and the text "x", the
                    // match is at 4 between newlines at 1 and 5; "b x" is returned and the next
                    // search starts at 5.
                    m_seen = end == std::string::npos ? m_output.size() : end;
                    return m_output.substr(
                        start == std::string::npos ? 0 : start + 1,
                        end == std::string::npos ? std::string::npos : end - start - 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Empty means the deadline passed; a found line holds at least the text.
        return "";
    }
    std::string Output()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }
    void Stop()
    {
        // Makes a second call harmless: the tests stop the server themselves and the destructor
        // calls this again.
        if (m_pid <= 0) {
            return;
        }
        ::kill(m_pid, SIGTERM);
        // waitpid gives 0 while the child still runs, so 400 rounds of 50 ms allow about 20
        // seconds for an orderly exit.
        for (int i = 0; i < 400 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string storeDir() const { return m_dir + "/out"; }

private:
    std::string m_dir;
    // Positive while a server is running; -1 before the fork and after Stop.
    pid_t m_pid = -1;
    std::thread m_reader;
    // Guards m_output, which the reader thread appends to while the test searches it.
    std::mutex m_mutex;
    std::string m_output;
    // Offset in m_output where the next WaitFor begins; it does not move back.
    size_t m_seen = 0;
};

class ServeAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string line =
            server.WaitFor("listening on 127.0.0.1:", std::chrono::seconds(30));
        ASSERT_FALSE(line.empty()) << server.Output();
        // Takes everything from the address to the end of the line, port included, as the server
        // setting.
        const std::string address = line.substr(line.find("127.0.0.1:"));
        app.write("conf/report.conf", "server = " + address + "\npayload_key = " + kKey + "\n");
        app.write("conf/agent.conf",
                  "identity_ip = 192.0.2.7\nmachine_uuid = 4c4c4544-0042-3510-8052-b2c04f4e4d32\n");
        // A bare name removes the variable, so a configuration set in the shell that runs the
        // tests does not reach the tool.
        m_edits = {"VEXIL_APP_DIR=" + app.path(), "VEXIL_REPORT_CONF", "VEXIL_AGENT_CONF"};
    }

    // Sends through the library, as an agent does; the command's status.
    int Send(std::vector<std::string> args)
    {
        // Two elements go in front, so args[2] in the message below is the first one the caller
        // gave. The caller must pass at least one.
        args.insert(args.begin(), {VEXIL_AGENT_TOOL_BIN, "send"});
        const CommandResult result = RunCommand(args, std::chrono::seconds(120), m_edits);
        EXPECT_EQ(result.status, 0) << args[2] << ": " << result.out << result.err;
        return result.status;
    }
    // A dump as the agent uploads it: the library removes the file once sent.
    void SendDump(const std::string& content, const std::string& name)
    {
        Send({"dump", app.write(name, content), "vexil-agent-tool"});
    }

    // Declared before server because the server is built from dir. Members are destroyed in
    // reverse order, so the server is stopped before its directories go.
    TempDir dir;
    TempDir app;
    Server server{dir};

private:
    std::vector<std::string> m_edits;
};

// Reads the digits after "event ", whose length is the 6: "event 12 linked" gives 12. Without that
// text or a number the result is 0, which the caller treats as no event.
int64_t EventId(const std::string& line)
{
    const size_t at = line.find("event ");
    return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 6);
}

TEST_F(ServeAnalysisTest, DumpIsReadGroupedAndLinkedWhileHostileOnesLeaveTheServerAnswering)
{
    TempDir cores;
    std::string core;
    std::string why;
    ASSERT_TRUE(CrashCore(VEXIL_CRASHER, {"segv"}, cores.path(), core, why)) << why;
    const std::string content = ReadAll(core);

    SendDump(content, "core.101");
    const std::string read = server.WaitFor("core-dump read: ", std::chrono::seconds(120));
    ASSERT_NE(read.find("SIGSEGV in vexil_test_segv_here"), std::string::npos) << server.Output();
    const int64_t dumpId = EventId(read);
    ASSERT_GT(dumpId, 0) << read;
    // Reports the same signal and function as the dump, which is what the server has to go by to
    // link the two.
    Send({"crash", "signal 11 (SIGSEGV)", "#0  0x0000000000401136 in vexil_test_segv_here ()"});
    const std::string linked = server.WaitFor(" linked with event ", std::chrono::seconds(60));
    ASSERT_FALSE(linked.empty()) << server.Output();

    // A stripped program's dump is named from the server's --debuginfo.
    TempDir strippedCores;
    std::string stripped;
    ASSERT_TRUE(CrashCore(VEXIL_CRASHER_STRIPPED, {"segv"}, strippedCores.path(), stripped, why))
        << why;
    SendDump(ReadAll(stripped), "core.102");
    const std::string strippedRead = server.WaitFor("core-dump read: ", std::chrono::seconds(120));
    EXPECT_NE(strippedRead.find("SIGSEGV in vexil_test_segv_here"), std::string::npos)
        << server.Output();
    const int64_t strippedId = EventId(strippedRead);

    // Hostile dumps: each is stored and read or refused in its child; the
    // next agent is answered at once meanwhile.
    const std::vector<std::string> hostile = {
        content.substr(0, content.size() / 3),
        content.substr(0, 64) + std::string(200000, '\xff'),
        std::string("\x7f"
                    "ELF",
                    4) +
            std::string(4096, '\0'),
    };
    // The three are a core cut to its first third, an intact 64-byte ELF header followed by
    // garbage, and an ELF magic followed by zeros.
    for (size_t i = 0; i < hostile.size(); ++i) {
        SendDump(hostile[i], "core." + std::to_string(200 + i));
        // Started after the dump is sent, so just the small event's round trip is timed while the
        // dump may still be under analysis.
        const auto started = Clock::now();
        Send({"error", "--errno", "5", "still answering " + std::to_string(i)});
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    }
    // One line is consumed per hostile dump, whichever finishes first; success and failure both
    // count here.
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string line = server.WaitFor("analysis: event", std::chrono::seconds(120));
        EXPECT_FALSE(line.empty()) << server.Output();
    }
    // The checks below need a store that the server no longer writes to.
    server.Stop();

    std::string error;
    store::StoreOptions options;
    options.location = server.storeDir();
    const std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    ASSERT_TRUE(store) << error;
    model::Event dump;
    ASSERT_TRUE(store->GetEvent(dumpId, dump, error)) << error;
    EXPECT_EQ(dump.kind, model::EventKind::kCoreDump);
    EXPECT_EQ(dump.analysisStatus, "done");
    EXPECT_EQ(dump.app, "vexil-agent-tool");
    EXPECT_NE(dump.title.find("SIGSEGV in vexil_test_segv_here"), std::string::npos) << dump.title;
    rapidjson::Document analysis;
    analysis.Parse(dump.analysis.c_str());
    ASSERT_TRUE(analysis.IsObject()) << dump.analysis;
    EXPECT_EQ(analysis["signal"].GetInt(), 11);
    ASSERT_GT(dump.linkedEventId, 0);
    model::Event crash;
    ASSERT_TRUE(store->GetEvent(dump.linkedEventId, crash, error)) << error;
    EXPECT_EQ(crash.kind, model::EventKind::kCrash);
    // The link must be stored on both events, so each leads to the other.
    EXPECT_EQ(crash.linkedEventId, dumpId);
    // The same fault in another process (of the stripped build): one issue.
    model::Event second;
    ASSERT_TRUE(store->GetEvent(strippedId, second, error)) << error;
    EXPECT_EQ(second.issueId, dump.issueId);
    EXPECT_EQ(second.fingerprint, dump.fingerprint);
    store::IssueRow issue;
    ASSERT_TRUE(store->GetIssue(dump.issueId, issue, error)) << error;
    // The two real dumps and nothing else: a hostile dump or the crash event counted here would
    // make it larger.
    EXPECT_EQ(issue.count, 2);
    EXPECT_NE(issue.title.find("SIGSEGV in vexil_test_segv_here"), std::string::npos)
        << issue.title;

    store::EventFilter filter;
    filter.kind = "core-dump";
    std::vector<model::Event> dumps;
    ASSERT_TRUE(store->ListEvents(filter, dumps, error)) << error;
    // A dump that cannot be read is still kept as an event.
    ASSERT_EQ(dumps.size(), 2 + hostile.size());
    for (const model::Event& event : dumps) {
        // rfind with position 0 matches just a prefix. Either outcome is accepted, but no dump may
        // be left in another state, such as still waiting.
        EXPECT_TRUE(event.analysisStatus == "done" ||
                    event.analysisStatus.rfind("failed: ", 0) == 0)
            << event.id << ": " << event.analysisStatus;
    }
    filter.kind = "error";
    std::vector<model::Event> errors;
    ASSERT_TRUE(store->ListEvents(filter, errors, error)) << error;
    EXPECT_EQ(errors.size(), hostile.size());
}

TEST(ServeOptionsTest, DebuginfoMustNameADirectory)
{
    TempDir dir;
    const std::string conf =
        dir.write("receiver.conf", std::string("payload_key = ") + kKey + "\n");
    ::chmod(conf.c_str(), 0600);
    // Nothing creates the path "missing". A server that accepted it would run until the 30-second
    // deadline and give status -1 instead of 2.
    const CommandResult result =
        RunCommand({VEXIL_REPORT_BIN, "serve", "--listen", "127.0.0.1:0", "--conf", conf, "--out",
                    dir.file("out"), "--debuginfo", dir.file("missing")},
                   std::chrono::seconds(30));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("--debuginfo does not take"), std::string::npos) << result.err;
}

TEST_F(ServeAnalysisTest, MemoryMapGetsItsSummary)
{
    Send({"meminfo"});
    const std::string line = server.WaitFor(" memory-map done", std::chrono::seconds(60));
    EXPECT_FALSE(line.empty()) << server.Output();
    server.Stop();
    std::string error;
    store::StoreOptions options;
    options.location = server.storeDir();
    const std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    ASSERT_TRUE(store) << error;
    store::EventFilter filter;
    filter.kind = "memory-map";
    std::vector<model::Event> maps;
    ASSERT_TRUE(store->ListEvents(filter, maps, error)) << error;
    // Stops the test here if the count is wrong, since maps[0] is read next.
    ASSERT_EQ(maps.size(), 1u) << server.Output();
    EXPECT_EQ(maps[0].analysisStatus, "done") << server.Output();
    rapidjson::Document summary;
    summary.Parse(maps[0].analysis.c_str());
    ASSERT_TRUE(summary.IsObject()) << maps[0].analysis;
    EXPECT_GT(summary["rss_kb"].GetInt64(), 0);
    // The resident total must equal its anonymous and file-backed parts.
    EXPECT_EQ(summary["rss_kb"].GetInt64(),
              summary["anon_rss_kb"].GetInt64() + summary["file_rss_kb"].GetInt64());
    EXPECT_GT(summary["largest"].Size(), 0u);
}

}  // namespace
