/*
 * Takes the core of a real crash, rewrites its notes to hold hostile content and checks how the
 * report program copes. One test renames the mapped files to FIFOs, secrets and devices and
 * watches that none of the watched ones is opened; the other inflates threads and path lengths and
 * checks the size of the result. The core is made once for the suite, and each test writes its
 * altered copies into a directory of its own. Reads go through the command line, through the
 * sandboxed reader, or both.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreMaker.h"
#include "HostileCore.h"
#include "ReaderConfinement.h"
#include "StackSandbox.h"
#include "TempDir.h"

namespace {

using namespace analysis;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether anything opened one of the watched files.
class OpenWatch {
public:
    // Non-blocking, so that Opened returns at once when no event is queued instead of waiting for
    // one.
    OpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // The result must be checked: if inotify_init1 failed, the descriptor is -1 and adding a watch
    // fails here, whereas Opened would just report false.
    bool Add(const std::string& path)
    {
        // The watch follows a symbolic link and sits on the file itself, so an open through
        // another path, such as the link or a chain of "..", is noticed too.
        return ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN) >= 0;
    }
    // Reading takes the events off the queue, so a call reports opens since the previous one. With
    // nothing queued, read gives -1 and the answer is false.
    bool Opened() const
    {
        char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd;
};

// Shares one crash core between the tests. A failure to make it is kept in s_why, and SetUp then
// fails each test with that reason.
class HostileCoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::unsetenv("DEBUGINFOD_URLS");
        s_dir = new TempDir;
        std::string why;
        if (!CrashCore(VEXIL_CRASHER, {"segv"}, s_dir->path(), s_core, why)) {
            s_why = why;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_why.empty()) << s_why; }

    // Parsed anew from the file on each call, so a test may change its notes without touching
    // those of another.
    static std::vector<CoreNote> Notes() { return NotesOf(ReadAll(s_core)); }

    static TempDir* s_dir;
    static std::string s_core;
    static std::string s_why;
};

TempDir* HostileCoreTest::s_dir = nullptr;
std::string HostileCoreTest::s_core;
std::string HostileCoreTest::s_why;

TEST_F(HostileCoreTest, PathsTheDumpNamesAreNeverOpened)
{
    std::string why;
    if (!ReaderConfinementAvailable(why)) {
        GTEST_SKIP() << why << ": the reader cannot keep libdwfl from the dump's paths here";
    }
    TempDir dir;
    const std::string secret = dir.write("shadow", "root:$6$secret\n");
    const std::string key = dir.write("server.conf", "payload_key = 00112233\n");
    ::chmod(secret.c_str(), 0600);
    ::chmod(key.c_str(), 0600);
    // Opening a FIFO for reading blocks until a writer appears, and none does here, so a reader
    // that opened it would hang until its time limit.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = dir.file("link");
    fs::create_symlink(secret, link);
    // The secret is named directly, through "..", through a link and behind the prefix of the
    // permitted debug directory, which a plain prefix comparison would let through. The /proc,
    // /dev and /etc entries are not watched; for them the checks are the exit status, the time
    // limit and the signal in the output.
    const std::vector<std::string> paths = {
        fifo,
        secret,
        "../../../../../../../../../.." + secret,
        key,
        link,
        "/proc/self/mem",
        "/dev/zero",
        "/dev/stdin",
        "/etc/shadow",
        "../../../../etc/shadow",
        std::string(VEXIL_CRASHER_DEBUG_DIR) + "/../../../../../../../../../.." + secret,
        "..",
    };
    // One core per path, every mapped file named by it.
    const auto naming = [&](const std::string& path, const std::string& name) {
        // Only the file note is replaced. The thread and signal notes stay as the crash left them,
        // which is why each read is still expected to report signal 11.
        std::vector<CoreNote> notes = Notes();
        for (CoreNote& note : notes) {
            if (note.type == kNoteFile) {
                note = RenamedFiles(note, {path});
            }
        }
        return dir.write(name, WithNotes(ReadAll(s_core), notes));
    };
    // Set up after the files were written, since creating them opens them and would count as an
    // open.
    OpenWatch watch;
    ASSERT_TRUE(watch.Add(secret) && watch.Add(key) && watch.Add(fifo));
    double slowest = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const std::string core = naming(paths[i], "core-" + std::to_string(i));
        // The command an operator runs, and the server's sandboxed reader.
        const auto started = std::chrono::steady_clock::now();
        const CommandResult command =
            RunCommand({VEXIL_REPORT_BIN, "stack", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR, core},
                       std::chrono::seconds(30));
        slowest = std::max(
            slowest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        EXPECT_FALSE(command.timedOut);
        EXPECT_EQ(command.status, 0) << command.err;
        EXPECT_NE(command.out.find("signal:     11 (SIGSEGV)"), std::string::npos);
        // Checked after the command and again after the sandboxed read, so that a failure points
        // to one path and one reader.
        EXPECT_FALSE(watch.Opened());

        SandboxRequest request;
        request.program = VEXIL_REPORT_BIN;
        request.corePath = core;
        request.debugDirs = {VEXIL_CRASHER_DEBUG_DIR};
        SandboxLimits limits;
        limits.deadline = std::chrono::seconds(30);
        const SandboxResult result = RunStackSandboxed(request, limits);
        EXPECT_TRUE(result.ok) << result.reason;
        EXPECT_NE(result.json.find("\"signal\":11"), std::string::npos);
        EXPECT_FALSE(watch.Opened());
    }
    std::printf("figure: cores naming a FIFO and secrets: the slowest read in %.2f s\n", slowest);

    // An operator who trusts the core opens its paths, and the deadline
    // still ends a reader stuck on the FIFO.
    const std::string stuck = naming(fifo, "stuck");
    // The program's own limit of 2 seconds has to end the read well before the 60 seconds allowed
    // to the command. Hence timedOut must be false while the status is 1.
    const CommandResult trusting =
        RunCommand({VEXIL_REPORT_BIN, "stack", "--open-mapped-files", "--timeout", "2", stuck},
                   std::chrono::seconds(60));
    EXPECT_FALSE(trusting.timedOut);
    EXPECT_EQ(trusting.status, 1);
    EXPECT_NE(trusting.err.find("no result within the deadline"), std::string::npos)
        << trusting.err;
}

// Builds a core with far more thread notes than a report should show and a file path of 6001
// bytes, then checks that the JSON stays small without hiding what was left out.
TEST_F(HostileCoreTest, RepeatedThreadsAndLongPathsGiveABoundedAnalysis)
{
    TempDir dir;
    std::vector<CoreNote> notes;
    size_t threads = 0;
    for (const CoreNote& note : Notes()) {
        if (note.type == kNoteFile) {
            notes.push_back(RenamedFiles(note, {"/" + std::string(6000, 'p')}));
            continue;
        }
        notes.push_back(note);
        threads += note.type == kNotePrstatus ? 1 : 0;
        // The type is part of the loop condition, so other notes are not repeated. A core with one
        // thread note ends up with 1 + 1100 = 1101 threads.
        for (int i = 0; note.type == kNotePrstatus && i < 1100; ++i) {
            notes.push_back(note);
            ++threads;
        }
    }
    ASSERT_GE(threads, 1100u);
    const std::string core = dir.write("core", WithNotes(ReadAll(s_core), notes));
    std::printf("figure: the hostile core is %zu bytes\n", fs::file_size(core));

    SandboxRequest request;
    request.program = VEXIL_REPORT_BIN;
    request.corePath = core;
    SandboxLimits limits;
    limits.deadline = std::chrono::seconds(120);
    limits.cpuSeconds = 120;
    const SandboxResult result = RunStackSandboxed(request, limits);
    ASSERT_TRUE(result.ok) << result.reason;
    std::printf("figure: its analysis is %zu bytes\n", result.json.size());
    EXPECT_LT(result.json.size(), size_t{400} * 1024);
    rapidjson::Document json;
    json.Parse(result.json.c_str());
    ASSERT_TRUE(json.IsObject());
    const rapidjson::Value& shown = json["threads"];
    EXPECT_LE(shown.Size(), 64u);
    // The count of omitted threads is what keeps the cut visible: with 1101 threads and 64 shown,
    // it must be 1037.
    ASSERT_TRUE(json.HasMember("threads_omitted"));
    // Every thread the notes claim is either shown or counted.
    EXPECT_EQ(shown.Size() + json["threads_omitted"].GetUint64(), threads);
    ASSERT_TRUE(json.HasMember("crashing_thread"));
    // The value is an index into the shown threads, not a thread id, so the crashing thread has to
    // be among those kept by the cut.
    const rapidjson::Value& crashed = shown[json["crashing_thread"].GetUint()];
    ASSERT_GT(crashed["frames"].Size(), 0u);
    const std::string module = crashed["frames"][0]["module"].GetString();
    // The long path must be shortened to under 600 bytes and end up with a remark on how many
    // bytes were dropped.
    EXPECT_LT(module.size(), 600u);
    EXPECT_NE(module.find(" bytes more)"), std::string::npos) << module;
}

}  // namespace
