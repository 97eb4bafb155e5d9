/*
 * Checks that stacks gain function names and source lines from a debuginfod server, and that a
 * silent server or an oversized source file does not spoil the reading. Most tests start a real
 * server on a loopback port over a directory of their own, wait until it serves the wanted build
 * ID, and then read a core with the client's environment variables pointing at it. Those variables
 * belong to the whole process, so tests that set them with setenv clear them again after the
 * reading. The directory must be filled before the server starts, because the server is told not
 * to rescan.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <rapidjson/document.h>

#include "AnalysisRunner.h"
#include "CoreMaker.h"
#include "DebuginfodLookup.h"
#include "GroupEvent.h"
#include "MemoryStore.h"
#include "StackSandbox.h"
#include "TempDir.h"

namespace {

using namespace analysis;

namespace fs = std::filesystem;

// A port that was free a moment ago on loopback.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel choose a free one at bind; getsockname then
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // The socket is closed by now, so another process may take the port before the caller does.
    // DebuginfodServer copes by trying again with a new one. A failed bind gives -1.
    return port;
}

// Returns the hexadecimal ID that eu-readelf prints, or an empty string when the output has no
// such label. For "Build ID: ab12" the 10 characters of the label are skipped and "ab12" is left.
std::string BuildId(const std::string& path)
{
    const std::string out = RunCommand({"eu-readelf", "-n", path}, std::chrono::seconds(30)).out;
    const size_t at = out.find("Build ID: ");
    if (at == std::string::npos) {
        return "";
    }
    return out.substr(at + 10, out.find('\n', at) - at - 10);
}

// A debuginfod server of the test's own over one directory, stopped at the
// end of the test.
class DebuginfodServer {
public:
    // Makes up to three attempts, each with a new port and database, and stops at the first child
    // that is still running after the pause. If none is, m_pid stays -1 and running() is false,
    // which the caller has to check.
    DebuginfodServer(const std::string& directory, const TempDir& work)
    {
        for (int attempt = 0; attempt < 3 && m_pid < 0; ++attempt) {
            m_port = FreePort();
            const std::string log = work.file("debuginfod.log");
            const std::string database = work.file("debuginfod-" + std::to_string(attempt) + ".db");
            // The two zeros switch off periodic rescans and grooming, so the directory is indexed
            // as it stands at the start and files added later would not be found.
            std::vector<std::string> argv{"debuginfod", "-F",     "-p", std::to_string(m_port),
                                          "-d",         database, "-t", "0",
                                          "-g",         "0",      "-c", "1",
                                          directory};
            // These pointers refer into the strings of argv, which must not change from here on.
            // They are built before the fork so that the child has nothing to allocate before it
            // calls execvp.
            std::vector<char*> pointers;
            for (std::string& arg : argv) {
                pointers.push_back(&arg[0]);
            }
            // execvp finds the end of the arguments by this null pointer.
            pointers.push_back(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::execvp("debuginfod", pointers.data());
                ::_exit(127);
            }
            // Give it a moment; one that lost the port to another exits.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // With WNOHANG, waitpid returns 0 for a child that is still running. For one that has
            // exited it returns the pid and reaps it, and the loop goes on to the next attempt.
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                m_pid = pid;
            }
        }
    }
    ~DebuginfodServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Allows 100 polls of 50 ms, about five seconds, for the server to end after SIGTERM.
            for (int i = 0; i < 100 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // The object owns the child process: with a copy, two destructors would signal and wait for
    // the same pid.
    DebuginfodServer(const DebuginfodServer&) = delete;
    DebuginfodServer& operator=(const DebuginfodServer&) = delete;

    // Tells whether the constructor got a server started; it does not look at the process again.
    bool running() const { return m_pid > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Waits until its first scan has indexed the build ID (at most a minute).
    bool Serves(const std::string& buildId) const
    {
        const std::string what = url() + "/buildid/" + buildId + "/debuginfo";
        // The minute is 120 pauses of 500 ms, and the time curl itself takes comes on top. With
        // -f, curl exits with an error while the server still answers that the ID is unknown.
        for (int i = 0; i < 120; ++i) {
            const CommandResult curl =
                RunCommand({"curl", "-sf", "-o", "/dev/null", what}, std::chrono::seconds(10));
            if (curl.status == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

TEST(DebuginfodTest, StrippedProgramsFramesAreNamedThroughTheServer)
{
    TempDir work;
    // The server's directory holds the debug file alone.
    const std::string served = work.file("served");
    fs::create_directories(served);
    fs::copy_file(std::string(VEXIL_CRASHER_DEBUG_DIR) + "/crasher.debug",
                  served + "/crasher.debug");
    const std::string id = BuildId(VEXIL_CRASHER_STRIPPED);
    ASSERT_FALSE(id.empty());
    // The server finds a debug file by the build ID inside it, so the stripped program and the
    // debug file must carry the same one for the lookup to succeed.
    ASSERT_EQ(BuildId(served + "/crasher.debug"), id);

    fs::create_directories(work.file("core"));
    std::string core;
    std::string why;
    ASSERT_TRUE(CrashCore(VEXIL_CRASHER_STRIPPED, {"segv"}, work.file("core"), core, why)) << why;

    DebuginfodServer server(served, work);
    ASSERT_TRUE(server.running()) << TempDir::read(work.file("debuginfod.log"));
    ASSERT_TRUE(server.Serves(id)) << TempDir::read(work.file("debuginfod.log"));

    const std::string cache = work.file("cache");
    // The same core read without the server must lack the name; otherwise finding it in the second
    // run would prove nothing about the server.
    const CommandResult without = RunCommand({VEXIL_REPORT_BIN, "stack", core},
                                             std::chrono::seconds(120), {"DEBUGINFOD_URLS"});
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out.find("vexil_test_segv_here"), std::string::npos) << without.out;

    const CommandResult with =
        RunCommand({VEXIL_REPORT_BIN, "stack", core}, std::chrono::seconds(120),
                   {"DEBUGINFOD_URLS=" + server.url(), "DEBUGINFOD_CACHE_PATH=" + cache,
                    "DEBUGINFOD_TIMEOUT=30"});
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find("signal:     11 (SIGSEGV)"), std::string::npos) << with.out;
    EXPECT_NE(with.out.find(" vexil_test_segv_here in "), std::string::npos) << with.out;
    EXPECT_NE(with.out.find("crasher.c:"), std::string::npos) << with.out;
    // The client keeps what it fetched in the cache it was given.
    EXPECT_TRUE(fs::exists(cache + "/" + id + "/debuginfo")) << cache;
}

TEST(DebuginfodTest, ServerThatNeverAnswersCostsSecondsNotTheDump)
{
    // Connections are taken (the listen queue) but never answered.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections for a listening socket even though accept is not called, so
    // the client connects and then waits for a reply that does not come.
    ASSERT_EQ(::listen(fd, 64), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TempDir work;
    std::string core;
    std::string why;
    ASSERT_TRUE(CrashCore(VEXIL_CRASHER_STRIPPED, {"segv"}, work.path(), core, why)) << why;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("DEBUGINFOD_URLS", url.c_str(), 1);
    ::setenv("DEBUGINFOD_CACHE_PATH", work.file("cache").c_str(), 1);
    ::unsetenv("DEBUGINFOD_TIMEOUT");
    analysis::SandboxRequest request;
    request.program = VEXIL_REPORT_BIN;
    request.corePath = core;
    const analysis::SandboxResult result =
        analysis::RunStackSandboxed(request, analysis::SandboxLimits{});
    ::unsetenv("DEBUGINFOD_URLS");
    ::unsetenv("DEBUGINFOD_CACHE_PATH");
    ::close(fd);
    // The variables are cleared and the socket closed before this first check, because a failed
    // ASSERT leaves the function at once and would otherwise leave the variables set for the tests
    // that follow.
    ASSERT_TRUE(result.ok) << result.reason;
    // The signal shows that the dump itself was read, and the missing function name that the
    // server contributed nothing.
    EXPECT_NE(result.json.find("\"signal\":11"), std::string::npos);
    EXPECT_EQ(result.json.find("vexil_test_segv_here"), std::string::npos);
    std::printf("figure: a silent debuginfod server: the dump read in %.1f s\n",
                static_cast<double>(result.elapsed.count()) / 1000.0);
}

// The crasher built by the test from a copy of its source, so that the
// path its debug information names is one the test's server can serve; the
// program stripped, its debug file alone in the served directory.
struct BuiltProgram {
    std::string source;
    std::string stripped;
    std::string served;
    std::string buildId;
    // Empty after a complete build; otherwise the failed tool and its error output, with buildId
    // left empty.
    std::string why;
};

// Compiles the copied source, then splits the result into a debug file and a stripped program. The
// first step that fails ends the build. The padding goes after the code, so the line numbers of
// the functions stay as they are in the original source.
BuiltProgram Build(const TempDir& work, size_t paddingLines = 0)
{
    BuiltProgram built;
    std::string padding;
    // Each padding line is 70 bytes long, so 110000 of them add 7.7 million bytes.
    for (size_t i = 0; i < paddingLines; ++i) {
        padding += "/* a long source file, line after line of it, to be fetched or not */\n";
    }
    built.source = work.write("src/crasher.c", TempDir::read(VEXIL_CRASHER_SOURCE) + padding);
    built.served = work.file("served");
    fs::create_directories(built.served);
    fs::create_directories(work.file("bin"));
    // The unstripped program stays in bin, outside the served directory, so the server has no
    // other file to take names from. Both objcopy steps read it, so the compiler has to run first.
    const std::string full = work.file("bin/crasher-full");
    built.stripped = work.file("bin/crasher");
    const std::chrono::seconds limit(120);
    const std::vector<std::vector<std::string>> steps = {
        {VEXIL_C_COMPILER, "-g", "-O0", "-fno-omit-frame-pointer", "-pthread", "-o", full,
         built.source},
        {VEXIL_OBJCOPY, "--only-keep-debug", full, built.served + "/crasher.debug"},
        {VEXIL_OBJCOPY, "--strip-all", full, built.stripped},
    };
    for (const auto& step : steps) {
        const CommandResult result = RunCommand(step, limit);
        if (result.status != 0) {
            built.why = step[0] + ": " + result.err;
            return built;
        }
    }
    built.buildId = BuildId(built.stripped);
    return built;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The crashing thread's frame of function in a reader's JSON, or null.
const rapidjson::Value* CrashFrame(const rapidjson::Document& json, const std::string& function)
{
    // A text that did not parse leaves a document that is no object, so it ends here as null and
    // not in a failed rapidjson assertion.
    if (!json.IsObject() || !json.HasMember("crashing_thread")) {
        return nullptr;
    }
    // GetUint requires a non-negative number, so this is for dumps that do have a crashing thread.
    const auto& thread = json["threads"][json["crashing_thread"].GetUint()];
    for (const auto& frame : thread["frames"].GetArray()) {
        if (frame.HasMember("function") && frame["function"].GetString() == function) {
            // The pointer leads into the document and is valid only as long as that document lives
            // unchanged.
            return &frame;
        }
    }
    return nullptr;
}

TEST(DebuginfodTest, StoredDumpReadWithoutSymbolsIsReadAgainWithNamesAndSourceOnceTheServerHasThem)
{
    TempDir work;
    const BuiltProgram built = Build(work);
    ASSERT_TRUE(built.why.empty()) << built.why;
    ASSERT_FALSE(built.buildId.empty());
    fs::create_directories(work.file("core"));
    std::string core;
    std::string why;
    ASSERT_TRUE(CrashCore(built.stripped, {"segv"}, work.file("core"), core, why)) << why;

    MemoryStore store(work.file("blobs"));
    model::Event event;
    event.kind = model::EventKind::kCoreDump;
    event.app = "crasher";
    event.hostUuid = "host-1";
    event.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    event.blobSha256 = store.Keep(ReadAll(core));
    // The event is grouped before it is stored, with the same function the runner is given as
    // regroup, so that the fingerprints before and after come from one rule.
    grouping::GroupEvent(event);
    const int64_t id = store.Add(event);

    analysis::AnalysisSettings settings;
    settings.program = VEXIL_REPORT_BIN;
    settings.regroup = grouping::GroupEvent;
    settings.rereadEvery = std::chrono::milliseconds(0);
    {
        // No server yet: the frames are only offsets.
        ::unsetenv("DEBUGINFOD_URLS");
        analysis::AnalysisRunner runner(store, settings);
        runner.Submit(store.Get(id));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
    }
    // This snapshot is the baseline: a finished analysis without the function name, whose
    // fingerprint is compared with the later one.
    const model::Event blind = store.Get(id);
    ASSERT_EQ(blind.analysisStatus, "done");
    ASSERT_EQ(blind.analysis.find("vexil_test_segv_here"), std::string::npos);

    DebuginfodServer server(built.served, work);
    ASSERT_TRUE(server.running()) << TempDir::read(work.file("debuginfod.log"));
    ASSERT_TRUE(server.Serves(built.buildId)) << TempDir::read(work.file("debuginfod.log"));
    ::setenv("DEBUGINFOD_URLS", server.url().c_str(), 1);
    ::setenv("DEBUGINFOD_CACHE_PATH", work.file("cache").c_str(), 1);
    ::setenv("DEBUGINFOD_TIMEOUT", "30", 1);
    // The second runner gets no Submit, so the new reading has to come from its own rereading,
    // which is set to a short interval here to keep the test quick.
    settings.rereadEvery = std::chrono::milliseconds(20);
    settings.rereadAfter = std::chrono::hours(1);
    // Declared outside the block because the runner is gone, and the variables are cleared, before
    // the value is checked.
    int64_t better = 0;
    {
        analysis::AnalysisRunner runner(store, settings);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Polls until one rereading is counted or two minutes have passed. Running out of time is
        // not reported here; the check on better fails afterwards.
        while (runner.Counts().reread < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
        better = runner.Counts().rereadBetter;
    }
    ::unsetenv("DEBUGINFOD_URLS");
    ::unsetenv("DEBUGINFOD_CACHE_PATH");
    ::unsetenv("DEBUGINFOD_TIMEOUT");
    EXPECT_EQ(better, 1);
    const model::Event named = store.Get(id);
    EXPECT_NE(named.fingerprint, blind.fingerprint) << "regrouped by the named frames";
    rapidjson::Document json;
    json.Parse(named.analysis.c_str());
    const rapidjson::Value* frame = CrashFrame(json, "vexil_test_segv_here");
    ASSERT_NE(frame, nullptr) << named.analysis;
    ASSERT_TRUE(frame->HasMember("context")) << named.analysis;
    const auto& context = (*frame)["context"];
    // The origin shows that the source lines came through the server and not from the file on
    // disk, which this test leaves in place.
    EXPECT_STREQ(context["origin"].GetString(), "debuginfod");
    const int at = (*frame)["line"].GetInt() - context["first_line"].GetInt();
    ASSERT_GE(at, 0);
    ASSERT_LT(at, static_cast<int>(context["lines"].Size()));
    EXPECT_NE(std::string(context["lines"][static_cast<unsigned>(at)].GetString())
                  .find("*vexil_null_target = 42;"),
              std::string::npos)
        << named.analysis;
}

TEST(DebuginfodTest, ASourceFileLargerThanTheBoundIsNotFetched)
{
    TempDir work;
    // About 8 MiB: fetched in many pieces, so that the bound is seen on the way.
    const BuiltProgram built = Build(work, 110000);
    ASSERT_TRUE(built.why.empty()) << built.why;
    DebuginfodServer server(built.served, work);
    ASSERT_TRUE(server.running()) << TempDir::read(work.file("debuginfod.log"));
    ASSERT_TRUE(server.Serves(built.buildId)) << TempDir::read(work.file("debuginfod.log"));
    const uint64_t size = fs::file_size(built.source);
    // A bound of 0 means no bound, as the whole file is expected. One byte more than the size
    // still lets it through, while an eighth of it, a little under a million bytes, must end the
    // fetch.
    const struct {
        uint64_t maxBytes;
        bool fetched;
    } cases[] = {{0, true}, {size + 1, true}, {size / 8, false}};
    int n = 0;
    for (const auto& c : cases) {
        // A cache of its own each time: a file fetched before would not be fetched again.
        ::setenv("DEBUGINFOD_URLS", server.url().c_str(), 1);
        ::setenv("DEBUGINFOD_CACHE_PATH", work.file("cache" + std::to_string(n++)).c_str(), 1);
        ASSERT_TRUE(analysis::LoadDebuginfodClient());
        int fd = -1;
        {
            // The inner block destroys the lookup before the variables it was created under are
            // cleared. The descriptor outlives it and belongs to the test, which closes it; a
            // negative value means the source was not obtained.
            analysis::DebuginfodLookup lookup(std::chrono::seconds(30), c.maxBytes);
            fd = lookup.FindSource(built.buildId, built.source);
        }
        ::unsetenv("DEBUGINFOD_URLS");
        ::unsetenv("DEBUGINFOD_CACHE_PATH");
        EXPECT_EQ(fd >= 0, c.fetched) << "bound " << c.maxBytes << " for " << size << " bytes";
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace
