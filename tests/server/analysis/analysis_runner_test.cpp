/*
 * Exercises the analysis runner from end to end, with core dumps taken from a real crashing
 * program and small shell scripts standing in for the reader. A test stores events, submits them
 * to a runner, waits until it is idle or destroys it, and then reads status, analysis and links
 * back from the store. Two groups of tests go around the runner: some start the sandboxed reader
 * directly to check its limits and isolation, and one forks a process to play the server. The
 * fixture makes the crash cores once for the whole suite, while the store is new for each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "AnalysisRunner.h"
#include "CoreMaker.h"
#include "CoreReread.h"
#include "MemoryStore.h"
#include "StackSandbox.h"
#include "TempDir.h"

namespace {

using namespace analysis;
using namespace model;

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path)
{
    // Binary mode matters because cores and blobs hold arbitrary bytes. A path that cannot be
    // opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body)
{
    // The shebang and the execute bit are both needed, since the result is handed over as the
    // program to run, not as an argument to a shell.
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Copies with memcpy because a file offset need not be aligned for T. There is no bounds check: at
// + sizeof(T) must lie within bytes. T cannot be deduced, so each caller names the width of the
// field it reads.
template <typename T>
T Get(const std::string& bytes, size_t at)
{
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Overwrites bytes in place and never grows the string, so the field must already exist. Callers
// name T explicitly to fix the width: a plain int literal would otherwise write four bytes into a
// two-byte field such as the one at offset 56.
template <typename T>
void Put(std::string& bytes, size_t at, T value)
{
    std::memcpy(&bytes[at], &value, sizeof value);
}

// The file offset of the core's program header of PT_NOTE.
size_t NoteHeader(const std::string& core)
{
    // These are the fixed ELF64 header fields: e_phoff at 32, e_phentsize at 54 and e_phnum at 56.
    // They are read in the host's byte order, which fits a core made on the same machine.
    const uint64_t phoff = Get<uint64_t>(core, 32);
    const uint16_t phentsize = Get<uint16_t>(core, 54);
    const uint16_t phnum = Get<uint16_t>(core, 56);
    for (size_t i = 0; i < phnum; ++i) {
        const size_t at = phoff + i * phentsize;
        // The first word of a program header is p_type, and 4 is PT_NOTE.
        if (Get<uint32_t>(core, at) == 4) {
            return at;
        }
    }
    // Zero can stand for "none" because offset 0 is the ELF header itself, where no program header
    // can begin.
    return 0;
}

// Hostile variants of a real core, each as an agent could send it.
std::vector<std::pair<std::string, std::string>> HostileCores(const std::string& core)
{
    std::vector<std::pair<std::string, std::string>> cores;
    // Keeps the first 40 percent, so the headers still describe content that is no longer there. A
    // core of 1000 bytes would be cut to 400.
    cores.emplace_back("truncated", core.substr(0, core.size() * 2 / 5));
    // An ELF64 header is exactly 64 bytes, so here even the first program header is missing.
    cores.emplace_back("header only", core.substr(0, 64));

    const size_t note = NoteHeader(core);
    // p_offset is 8 bytes into a program header. It leads to the first note, whose descriptor size
    // is in turn 4 bytes in, after the name size.
    const uint64_t noteOffset = Get<uint64_t>(core, note + 8);
    std::string lyingDesc = core;
    Put<uint32_t>(lyingDesc, noteOffset + 4, 0x7ffffff0);
    cores.emplace_back("note descriptor size past the end", lyingDesc);

    std::string lyingSegment = core;
    // The segment claims 1 TiB, far more than the file holds, while its offset stays right.
    Put<uint64_t>(lyingSegment, note + 32, uint64_t{1} << 40);  // p_filesz
    cores.emplace_back("note segment past the end", lyingSegment);

    std::string manyNotes = core;
    const size_t count = 1000000;
    std::string block;
    block.reserve(count * 12);
    for (size_t i = 0; i < count; ++i) {
        // The length is given because the literal is full of NULs and would otherwise end at once.
        // Each 12-byte record is a complete note header with name size 0, descriptor size 0 and
        // type 1, so a million of them take 12 MB.
        block.append("\0\0\0\0\0\0\0\0\x01\0\0\0", 12);
    }
    // The new segment starts at the present end of the file, so this offset must be taken before
    // the block is appended below.
    Put<uint64_t>(manyNotes, note + 8, manyNotes.size());
    Put<uint64_t>(manyNotes, note + 32, block.size());
    manyNotes += block;
    cores.emplace_back("a million notes", manyNotes);

    std::string random = core;
    // A fixed seed gives the same sequence in each run, so a failure can be repeated with the same
    // core.
    std::mt19937 generator(1234);
    // Keeps everything up to the end of the program header table, counting 56 bytes for each ELF64
    // entry. With the table at 64 and 10 entries, bytes 0 to 623 survive and the rest is
    // overwritten.
    const size_t keep = Get<uint64_t>(core, 32) + 56u * Get<uint16_t>(core, 56);
    for (size_t i = keep; i < random.size(); ++i) {
        random[i] = static_cast<char>(generator());
    }
    cores.emplace_back("random bytes after a valid header", random);

    // With entries of 56 bytes, 65535 of them would need 3669960 bytes, but the file ends after
    // its 64-byte header.
    std::string manyHeaders = core.substr(0, 64);
    Put<uint16_t>(manyHeaders, 56, 0xffff);  // e_phnum past the file
    cores.emplace_back("program headers past the end", manyHeaders);
    return cores;
}

// Shares the crash cores between tests through static members, because crashing a program for each
// test would be slow, and gives each test its own store so that events and counts do not mix. A
// failure to make the cores is kept in s_why and reported by SetUp, so that tests stop there
// instead of working on empty paths.
class AnalysisRunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::unsetenv("DEBUGINFOD_URLS");
        s_dir = new TempDir;
        std::string why;
        fs::create_directories(s_dir->file("a"));
        fs::create_directories(s_dir->file("b"));
        // The two crashes go to separate directories so that their cores cannot be confused. The
        // second is not tried when the first fails, and why then holds the first one's reason.
        if (!CrashCore(VEXIL_CRASHER, {"segv"}, s_dir->file("a"), s_segv, why) ||
            !CrashCore(VEXIL_CRASHER, {"segv-elsewhere"}, s_dir->file("b"), s_elsewhere, why)) {
            s_why = why;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_why.empty()) << s_why; }

    analysis::AnalysisSettings Settings() const
    {
        // The common base: the real report program and the crasher's debug files. Tests change
        // their own copy, for instance to swap in a script or to shrink a queue.
        analysis::AnalysisSettings settings;
        settings.program = VEXIL_REPORT_BIN;
        // The reader never opens the paths a dump names: names come from
        // the operator's debug files.
        settings.debugDirs = {VEXIL_CRASHER_DEBUG_DIR};
        return settings;
    }

    // A stored core dump event whose blob holds content.
    int64_t AddDump(const std::string& content, int64_t receivedMs = 1000000,
                    const std::string& host = "host-1")
    {
        model::Event event;
        event.kind = model::EventKind::kCoreDump;
        event.app = "crasher";
        event.hostUuid = host;
        event.receivedMs = receivedMs;
        // The event carries only the key that the store returns for the content. The runner has to
        // fetch the dump itself through that key.
        event.blobSha256 = store.Keep(content);
        // Grouping values from before any analysis, there to be replaced by a regroup callback.
        event.fingerprint = "before";
        event.title = "core dump";
        return store.Add(event);
    }

    TempDir blobs;
    // Must be declared after blobs: members are initialised in order of declaration, and this
    // initialiser asks blobs for a path. It is also destroyed first, while the directory object
    // still exists.
    MemoryStore store{blobs.file("blobs")};
    static TempDir* s_dir;
    static std::string s_segv;
    static std::string s_elsewhere;
    static std::string s_why;
};

TempDir* AnalysisRunnerTest::s_dir = nullptr;
std::string AnalysisRunnerTest::s_segv;
std::string AnalysisRunnerTest::s_elsewhere;
std::string AnalysisRunnerTest::s_why;

// Checks the order inside the runner: analysis and status are set on the event before the regroup
// callback runs, and what the callback changes is stored along with them.
TEST_F(AnalysisRunnerTest, DumpIsReadInAChildAndStoredRegroupedByItsBacktrace)
{
    analysis::AnalysisSettings settings = Settings();
    std::vector<std::string> seen;
    std::mutex seenMutex;
    // The callback may run on a thread of the runner, hence the lock around seen. It builds the
    // fingerprint from the length of the analysis, so the comparison with the stored event further
    // down shows that it saw the final text.
    settings.regroup = [&](model::Event& event) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(event.analysisStatus);
        event.fingerprint = "after:" + std::to_string(event.analysis.size());
        event.title = "regrouped";
    };
    const int64_t id = AddDump(ReadAll(s_segv));
    {
        analysis::AnalysisRunner runner(store, settings);
        runner.Submit(store.Get(id));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
        EXPECT_EQ(runner.Counts().done, 1);
    }
    const model::Event event = store.Get(id);
    EXPECT_EQ(event.analysisStatus, "done");
    EXPECT_EQ(event.fingerprint, "after:" + std::to_string(event.analysis.size()));
    EXPECT_EQ(event.title, "regrouped");
    // One entry, so regrouping ran once for the one dump, with the status already set.
    ASSERT_EQ(seen, std::vector<std::string>{"done"});
    rapidjson::Document json;
    json.Parse(event.analysis.c_str());
    ASSERT_TRUE(json.IsObject()) << event.analysis;
    // Signal 11 is SIGSEGV. The value of crashing_thread is an index into the threads array, not a
    // thread id, which is why it can be used directly below.
    EXPECT_EQ(json["signal"].GetInt(), 11);
    const rapidjson::Value& thread = json["threads"][json["crashing_thread"].GetInt()];
    EXPECT_STREQ(thread["frames"][0]["function"].GetString(), "vexil_test_segv_here");
}

// Queues each damaged core ahead of a good one on the same runner, so a reader that fails or dies
// on one must not keep the runner from the next.
TEST_F(AnalysisRunnerTest, HostileDumpsAreStoredUnprocessedWithAReasonAndTheNextIsRead)
{
    const auto hostile = HostileCores(ReadAll(s_segv));
    std::vector<int64_t> ids;
    for (const auto& [what, content] : hostile) {
        ids.push_back(AddDump(content));
    }
    const int64_t good = AddDump(ReadAll(s_segv));
    // The blob key is a path climbing out of a directory instead of a hash. It has to end as
    // content that the store does not have, with the same reason as an absent blob.
    const int64_t missing = store.Add([] {
        model::Event event;
        event.kind = model::EventKind::kCoreDump;
        event.blobSha256 = "../../etc/passwd";
        return event;
    }());
    analysis::AnalysisSettings settings = Settings();
    settings.limits.deadline = std::chrono::seconds(60);
    {
        analysis::AnalysisRunner runner(store, settings);
        for (const int64_t id : ids) {
            runner.Submit(store.Get(id));
        }
        runner.Submit(store.Get(missing));
        runner.Submit(store.Get(good));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(240)));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const model::Event event = store.Get(ids[i]);
        const std::string& status = event.analysisStatus;
        SCOPED_TRACE(hostile[i].first + ": " + status);
        // Either read for what it holds or refused with a reason; never left
        // without a status.
        if (status == "done") {
            rapidjson::Document json;
            json.Parse(event.analysis.c_str());
            EXPECT_TRUE(json.IsObject() && json.HasMember("threads"));
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // prefix has 8 characters, and the next check therefore demands a reason of at least
            // three more.
            EXPECT_EQ(status.rfind("failed: ", 0), 0u);
            EXPECT_GT(status.size(), 10u);
            EXPECT_TRUE(event.analysis.empty());
        }
    }
    EXPECT_EQ(store.Get(missing).analysisStatus, "failed: the dump's content is not in the store");
    EXPECT_EQ(store.Get(good).analysisStatus, "done");
}

// Runs the sandbox without a runner, once for each way a reader can go wrong, and compares the
// whole reason text. The scripts ignore the dump; only their behaviour counts.
TEST_F(AnalysisRunnerTest, ReaderThatHangsCrashesOrRunsWildIsStoppedWithTheReason)
{
    TempDir dir;
    // Each body is built to hit one limit or outcome. In "fails" the program's own "vexil-report
    // stack: " prefix is expected to be gone from the reason, and in "prints no backtrace" the
    // output is valid JSON whose threads member is a number instead of an array.
    const struct {
        std::string what;
        std::string body;
        std::string reason;
    } cases[] = {
        {"hangs", "sleep 300", "no result within 2 s; the reader was stopped"},
        {"crashes", "kill -SEGV $$", "the reader died of signal 11 (SIGSEGV)"},
        {"spins", "while :; do :; done", "the reader used up its 1 s of CPU time"},
        {"fails", "echo 'vexil-report stack: cannot open x: denied' >&2; exit 1",
         "cannot open x: denied"},
        {"prints no backtrace", "echo '{\"threads\":3}'", "the reader's result is not a backtrace"},
        {"prints too much", "yes '{}'", "the reader's result is larger than 65536 bytes"},
        // Without the address-space limit the 2 GiB would be granted.
        {"grows",
         "exec python3 -c \"import sys\ntry:\n    x = bytearray(1 << 31)\nexcept MemoryError:\n"
         "    sys.exit('refused 2 GiB')\"",
         "refused 2 GiB"},
    };
    for (const auto& c : cases) {
        // The limit cannot be relied on in every build or environment, and without it the
        // allocation would succeed and the case would fail for no fault of the sandbox.
        if (c.what == "grows" && !analysis::AddressSpaceLimitApplies()) {
            continue;
        }
        analysis::SandboxRequest request;
        request.program = Script(dir, c.what, c.body);
        request.corePath = s_segv;
        analysis::SandboxLimits limits;
        // Generous for all but the one that hangs: a loaded machine starts
        // python slowly.
        limits.deadline = std::chrono::seconds(c.what == "hangs" ? 2 : 60);
        limits.cpuSeconds = 1;
        // 512 MiB is a quarter of the 2 GiB that the "grows" script asks for, so the allocation
        // must be refused even though the interpreter itself has room to start.
        limits.addressSpaceBytes = uint64_t{512} << 20;
        limits.maxOutputBytes = 65536;
        const auto started = std::chrono::steady_clock::now();
        const analysis::SandboxResult result = analysis::RunStackSandboxed(request, limits);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.reason, c.reason) << c.what;
        // The longest deadline is 60 s, which leaves 10 s for stopping and collecting the reader.
        EXPECT_LT(took, std::chrono::seconds(70)) << c.what;
    }
}

TEST_F(AnalysisRunnerTest, ReaderGetsNoneOfTheServersDescriptors)
{
    // As a server's socket or database would be: open across exec.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, which the reader has open for itself. Only a
    // higher number can tell an inherited descriptor from one of those.
    ASSERT_GE(inherited, 3);
    TempDir dir;
    const std::string fd = std::to_string(inherited);
    analysis::SandboxRequest request;
    // The script looks the number up in its own /proc/self/fd. It answers on stderr and exits with
    // 1 because a failed reader's message comes back as the reason, which saves building a JSON
    // result.
    request.program = Script(dir, "fds",
                             "if [ -e /proc/self/fd/" + fd +
                                 " ]; then echo open >&2; else echo closed >&2; fi; "
                                 "exit 1");
    request.corePath = s_segv;
    const analysis::SandboxResult result =
        analysis::RunStackSandboxed(request, analysis::SandboxLimits{});
    ::close(inherited);
    EXPECT_EQ(result.reason, "closed");
}

// One worker and a queue of four face thirteen dumps, twelve of them from one address. Dumps
// beyond the queue must stay unread for later instead of failing, and the single dump of the other
// address must not wait for the whole flood.
TEST_F(AnalysisRunnerTest, FullQueueDefersDumpsAndOneAgentsFloodWaitsBehindItself)
{
    TempDir dir;
    const std::string go = dir.file("go");
    const std::string order = dir.file("order");
    AnalysisSettings settings = Settings();
    // Each read waits for the test's word, then notes which dump it had.
    settings.program = Script(dir, "reader",
                              "i=0; while [ ! -e " + go +
                                  " ] && [ $i -lt 12000 ]; do "
                                  "sleep 0.01; i=$((i+1)); done; cat >> " +
                                  order + "; echo >> " + order + "; echo '{\"threads\":[]}'");
    // Longer than the script's own two-minute wait, so the deadline does not end a reader that is
    // merely held back.
    settings.limits.deadline = std::chrono::seconds(180);
    settings.coreWorkers = 1;
    settings.coreQueue = 4;
    const auto dump = [&](const std::string& content, const std::string& peer) {
        Event event;
        event.kind = EventKind::kCoreDump;
        event.peer = peer;
        event.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        // Each content is a distinct short text, not a core, so that a line in the order file
        // tells which dump was read.
        event.blobSha256 = store.Keep(content);
        return store.Add(event);
    };
    std::vector<int64_t> flood;
    for (int i = 0; i < 12; ++i) {
        // All twelve share one address and port, and the honest dump below differs in its address.
        flood.push_back(dump("flood-" + std::to_string(i), "10.0.0.1:4000"));
    }
    const int64_t honest = dump("honest", "10.0.0.2:4000");
    AnalysisRunner runner(store, settings);
    for (const int64_t id : flood) {
        runner.Submit(store.Get(id));
    }
    runner.Submit(store.Get(honest));
    // Nothing was refused for good while the readers were busy.
    for (const int64_t id : flood) {
        EXPECT_EQ(store.Get(id).analysisStatus, "") << id;
    }
    EXPECT_GT(runner.Counts().overflowed, 0);
    // Releases the reader that is waiting and those started after it, since the file stays in
    // place.
    dir.write("go", "");
    // Idle has to include the deferred dumps, since all twelve of the flood are expected to be
    // done right after.
    ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(240)));
    for (const int64_t id : flood) {
        EXPECT_EQ(store.Get(id).analysisStatus, "done") << id;
    }
    EXPECT_EQ(store.Get(honest).analysisStatus, "done");
    // The flood's first dump was being read, its next waited its turn; the
    // other agent's came right after.
    std::vector<std::string> read;
    std::istringstream lines(TempDir::read(order));
    for (std::string line; std::getline(lines, line);) {
        read.push_back(line);
    }
    ASSERT_EQ(read.size(), flood.size() + 1) << TempDir::read(order);
    // If the line were missing, find would return the end, which gives 13 and fails the check. The
    // latest place allowed is index 2, behind the dump in work and one more of the flood.
    const size_t at = std::find(read.begin(), read.end(), "honest") - read.begin();
    EXPECT_LE(at, 2u) << TempDir::read(order);
}

// The runner asks reserve before it keeps an analysis, naming the client that clientOf derives
// from the event. A refusal must leave the analysis out and put the callback's reason into the
// status.
TEST_F(AnalysisRunnerTest, AnalysisCountsAgainstItsAgentsStorageQuota)
{
    std::mutex mutex;
    std::map<std::string, uint64_t> charged;
    AnalysisSettings settings = Settings();
    settings.clientOf = [](const Event& event) {
        return event.peer.substr(0, event.peer.find(':'));
    };
    settings.reserve = [&](const std::string& client, uint64_t bytes, std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (client == "10.0.0.9") {
            why = "this client's storage quota for today is used up";
            return false;
        }
        charged[client] += bytes;
        return true;
    };
    const auto dump = [&](const std::string& peer) {
        Event event;
        event.kind = EventKind::kCoreDump;
        event.peer = peer;
        event.blobSha256 = store.Keep(ReadAll(s_segv));
        return store.Add(event);
    };
    const int64_t within = dump("10.0.0.1:5000");
    const int64_t beyond = dump("10.0.0.9:5000");
    {
        AnalysisRunner runner(store, settings);
        runner.Submit(store.Get(within));
        runner.Submit(store.Get(beyond));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
    }
    const Event kept = store.Get(within);
    ASSERT_EQ(kept.analysisStatus, "done");
    // The charge is exactly the length of the stored text. The map is read without the lock
    // because the runner, and with it any thread that could call reserve, is gone by now.
    EXPECT_EQ(charged["10.0.0.1"], kept.analysis.size());
    const Event refused = store.Get(beyond);
    EXPECT_EQ(refused.analysisStatus,
              "failed: the analysis is not kept: this client's storage quota for today is used up");
    EXPECT_TRUE(refused.analysis.empty());
}

// The script reports on its own surroundings in the JSON that the sandbox returns. The environment
// variable is set in this process first, so that a reader inheriting the environment would be
// noticed.
TEST_F(AnalysisRunnerTest, ReaderRunsUnprivilegedWithoutTheServersEnvironmentOrNetwork)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // the reader's user runs the script
    ::setenv("PGPASSWORD", "the-database-password", 1);
    SandboxRequest request;
    // The threads member is there only so that the output passes as a backtrace. The tail command
    // skips the two heading lines of /proc/net/dev, and grep -c prints 0 when the variable is
    // absent.
    request.program =
        Script(dir, "report",
               "printf '{\"threads\":[],\"uid\":\"%s\",\"bounding\":\"%s\",\"effective\":\"%s\","
               "\"interfaces\":\"%s\",\"environment\":\"%s\"}' \"$(id -u)\" "
               "\"$(sed -n 's/^CapBnd:\\t//p' /proc/self/status)\" "
               "\"$(sed -n 's/^CapEff:\\t//p' /proc/self/status)\" "
               "\"$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\\n' ' ')\" "
               "\"$(env | grep -c PGPASSWORD)\"");
    request.corePath = s_segv;
    std::string why;
    ASSERT_TRUE(ResolveReaderIdentity("", request.identity, why)) << why;
    const SandboxResult result = RunStackSandboxed(request, SandboxLimits{});
    ::unsetenv("PGPASSWORD");
    ASSERT_TRUE(result.ok) << result.reason;
    rapidjson::Document json;
    json.Parse(result.json.c_str());
    ASSERT_TRUE(json.IsObject()) << result.json;
    EXPECT_STRNE(json["uid"].GetString(), "0") << result.json;
    EXPECT_STREQ(json["bounding"].GetString(), "0000000000000000") << result.json;
    EXPECT_STREQ(json["effective"].GetString(), "0000000000000000") << result.json;
    EXPECT_STREQ(json["environment"].GetString(), "0") << result.json;
    // The network is checked only when the test runs as root. The space after "lo" is the newline
    // that tr turned into a space, so the match means loopback is the only interface.
    if (::geteuid() == 0) {
        EXPECT_STREQ(json["interfaces"].GetString(), "lo ") << result.json;
    }
}

// A forked child plays the server and is killed with SIGKILL, which it cannot catch, so no cleanup
// code of its own can stop the reader. The reader has to end all the same.
TEST_F(AnalysisRunnerTest, ReaderEndsWithTheServerEvenWhenItIsKilled)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 01777);  // the reader's user writes its pid there
    const std::string pidFile = dir.file("pid");
    // The pid is written under another name and then moved, so the file appears only once it is
    // complete. With exec, sleep keeps the shell's pid, and the recorded number stays that of the
    // reader.
    const std::string program = Script(
        dir, "blocked",
        "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 300");
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    // The child leaves through _exit, so it neither returns into the test framework nor runs
    // destructors that would act on the parent's directories.
    if (server == 0) {
        SandboxRequest request;
        request.program = program;
        request.corePath = s_segv;
        std::string why;
        ResolveReaderIdentity("", request.identity, why);
        SandboxLimits limits;
        limits.deadline = std::chrono::seconds(300);
        RunStackSandboxed(request, limits);
        ::_exit(0);
    }
    // Waits for up to 60 s. If the reader has not started by then, the child is killed and reaped
    // before the test fails, so that it does not outlive the test.
    for (int i = 0; i < 6000 && !TempDir::exists(pidFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!TempDir::exists(pidFile)) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        FAIL() << "the reader never started";
    }
    const pid_t reader = std::stoi(TempDir::read(pidFile));
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    const auto gone = [reader] {
        // Dead, or a zombie waiting for whoever adopted it.
        const std::string stat = TempDir::read("/proc/" + std::to_string(reader) + "/stat");
        // The program name in the stat line stands in parentheses and may itself contain one, so
        // the last one is sought. In "123 (sleep) Z 1" it is at index 10, and the state letter
        // follows at 12.
        const size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    };
    const auto killed = std::chrono::steady_clock::now();
    // At most 30 s, well below both the 300 s sleep and the 300 s deadline, so neither of those
    // can pass for the reader ending with its server.
    for (int i = 0; i < 3000 && !gone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone());
    std::printf("figure: the reader ended %.2f s after the server's kill -9\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    if (!gone()) {
        ::kill(reader, SIGKILL);
    }
}

// Destroying the runner with a reader at work gives that reader the grace period and then stops
// it. A dump still in the queue keeps its empty status, which is what Resume looks for.
TEST_F(AnalysisRunnerTest, StoppingRunnerStopsTheReaderAtWorkAfterItsGrace)
{
    TempDir dir;
    analysis::AnalysisSettings settings = Settings();
    settings.program = Script(dir, "slow", "touch " + dir.file("started") + "; sleep 300");
    settings.limits.deadline = std::chrono::seconds(120);
    settings.stopGrace = std::chrono::seconds(1);
    // One worker makes sure that the second dump is still queued when the first is being read.
    settings.coreWorkers = 1;
    const int64_t id = AddDump("a");
    const int64_t queued = AddDump("b");
    // Held by pointer so that the test can choose the moment of destruction and time it.
    auto runner = std::make_unique<analysis::AnalysisRunner>(store, settings);
    runner->Submit(store.Get(id));
    runner->Submit(store.Get(queued));
    for (int i = 0; i < 3000 && !TempDir::exists(dir.file("started")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without this the runner might be stopped before the reader started, and the first dump would
    // then be left unread instead of failed.
    ASSERT_TRUE(TempDir::exists(dir.file("started")));
    const auto started = std::chrono::steady_clock::now();
    runner.reset();
    // The script would sleep for 300 s and the deadline is 120 s, so ending within 20 s shows that
    // the one-second grace decided.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(store.Get(id).analysisStatus, "failed: the server stopped while the reader ran");
    EXPECT_EQ(store.Get(queued).analysisStatus, "");  // never started
}

// There is no WaitIdle here on purpose: the end of the scope destroys the runner, which must work
// through its queue as well as the dump in hand as long as the grace lasts.
TEST_F(AnalysisRunnerTest, StoppingRunnerFinishesWhatItHasWithinItsGrace)
{
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(AddDump(ReadAll(s_segv)));
    }
    analysis::AnalysisSettings settings = Settings();
    settings.coreWorkers = 1;
    settings.stopGrace = std::chrono::seconds(120);  // a loaded machine reads slowly
    {
        analysis::AnalysisRunner runner(store, settings);
        for (const int64_t id : ids) {
            runner.Submit(store.Get(id));
        }
    }
    for (const int64_t id : ids) {
        EXPECT_EQ(store.Get(id).analysisStatus, "done") << id;
    }
}

TEST_F(AnalysisRunnerTest, ResumeTakesUpWhatAStoppedServerLeftUnread)
{
    const int64_t day = 24 * 3600 * 1000;
    // A made-up present, handed to Resume together with a span of seven days, so the test does not
    // depend on the real clock. The event nine days old falls outside that span.
    const int64_t now = 400 * day;
    std::vector<int64_t> unread{AddDump(ReadAll(s_segv), now - day)};
    const int64_t old = AddDump(ReadAll(s_segv), now - 9 * day);
    const int64_t read = AddDump(ReadAll(s_segv), now - day);
    std::string error;
    // Marks this dump as already analysed. Its "kept" fingerprint shows later whether Resume
    // touched it.
    ASSERT_TRUE(store.UpdateAnalysis(read, "{}", "done", "kept", "kept", error));
    model::Event log;
    log.kind = model::EventKind::kLastLog;
    log.receivedMs = now - 2 * day;
    // The Base64 text decodes to "a" and a newline, one line, hence the count of 1 expected
    // further down.
    log.record = "{\"logdata\":\"YQo=\"}";
    unread.push_back(store.Add(log));
    for (int i = 0; i < 5; ++i) {
        unread.push_back(AddDump("not a core " + std::to_string(i), now - day));
    }
    analysis::AnalysisSettings settings = Settings();
    // Six recent dumps wait against room for two, so Resume has to stop at what the queue takes
    // instead of overflowing it.
    settings.coreQueue = 2;
    settings.coreWorkers = 1;
    int64_t queued = 0;
    {
        analysis::AnalysisRunner runner(store, settings);
        queued = runner.Resume(7, now);
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
        // Never more than the queues take: none is marked as overflowed.
        EXPECT_EQ(runner.Counts().overflowed, 0);
    }
    EXPECT_GE(queued, 3);  // the log tail and at least the queue's room of dumps
    int64_t looked = 0;
    for (const int64_t id : unread) {
        const std::string status = store.Get(id).analysisStatus;
        EXPECT_NE(status, "failed: the analysis queue was full") << id;
        // A failed read counts as looked at too, since the made-up dumps are no cores. What Resume
        // said it queued must equal the number of events that got a status.
        looked += status.empty() ? 0 : 1;
    }
    EXPECT_EQ(looked, queued);
    EXPECT_EQ(store.Get(unread[1]).analysis, "{\"lines\":1}");
    EXPECT_EQ(store.Get(old).analysisStatus, "");    // older than the days asked for
    EXPECT_EQ(store.Get(read).fingerprint, "kept");  // looked at before: left alone
}

// A link needs the same host, the same program and times close together. Three crash reports each
// miss one of these, and a fourth meets them all.
TEST_F(AnalysisRunnerTest, CrashReportAndDumpOfOneHostAndProgramAreLinked)
{
    const int64_t minute = 60 * 1000;
    const auto crash = [&](const std::string& host, const std::string& app, int64_t at) {
        model::Event event;
        event.kind = model::EventKind::kCrash;
        event.app = app;
        event.hostUuid = host;
        event.receivedMs = at;
        return store.Add(event);
    };
    const int64_t t = 100 * minute;
    const int64_t otherHost = crash("host-2", "crasher", t);
    const int64_t otherApp = crash("host-1", "korvalinmonitor", t);
    // Six minutes before the dump is too far apart, whereas the two minutes of the next event are
    // near enough.
    const int64_t tooEarly = crash("host-1", "crasher", t - 6 * minute);
    const int64_t match = crash("host-1", "crasher", t - 2 * minute);
    const int64_t dump = AddDump(ReadAll(s_segv), t);
    // A crash report that comes after its dump finds it too.
    const int64_t laterDump = AddDump(ReadAll(s_segv), t + 30 * minute, "host-3");
    const int64_t laterCrash = crash("host-3", "crasher", t + 31 * minute);
    {
        analysis::AnalysisRunner runner(store, Settings());
        runner.Submit(store.Get(dump));
        // Only the later crash report is submitted, not its dump, so the link must be found from
        // the report's side and written to both events.
        runner.Submit(store.Get(laterCrash));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
        runner.Submit(store.Get(laterDump));  // already linked: stays so
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
        // Counts pairs, not events, and submitting a linked dump again adds nothing.
        EXPECT_EQ(runner.Counts().linked, 2);
    }
    EXPECT_EQ(store.Get(dump).linkedEventId, match);
    EXPECT_EQ(store.Get(match).linkedEventId, dump);
    EXPECT_EQ(store.Get(laterCrash).linkedEventId, laterDump);
    EXPECT_EQ(store.Get(laterDump).linkedEventId, laterCrash);
    for (const int64_t id : {otherHost, otherApp, tooEarly}) {
        EXPECT_EQ(store.Get(id).linkedEventId, 0) << id;
    }
}

TEST_F(AnalysisRunnerTest, MemoryMapsAreSummedAndLastLogLinesCounted)
{
    // One mapping of 0x400000 bytes, which is the 4096 kB given as its size. Since [heap] is
    // backed by no file, its 300 kB count as anonymous in the expected result.
    const std::string smaps = store.Keep(
        "55d0c1000000-55d0c1400000 rw-p 00000000 00:00 0 [heap]\nSize: 4096 kB\nRss: 300 kB\n"
        "Pss: 200 kB\nSwap: 4 kB\n");
    const auto add = [&](model::EventKind kind, const std::string& sha, const std::string& record) {
        model::Event event;
        event.kind = kind;
        event.blobSha256 = sha;
        event.record = record;
        return store.Add(event);
    };
    const int64_t map = add(model::EventKind::kMemoryMap, smaps, "");
    // A well-formed key of 64 hex digits under which no content was kept.
    const int64_t lostMap = add(model::EventKind::kMemoryMap, std::string(64, 'e'), "");
    // Decodes to the letters a, b and c, each followed by a newline, which makes three lines.
    const int64_t log =
        add(model::EventKind::kLastLog, "", "{\"error_no\":2,\"logdata\":\"YQpiCmMK\"}");
    const int64_t badLog =
        add(model::EventKind::kLastLog, "", "{\"error_no\":2,\"logdata\":\"a!\"}");
    const int64_t error = add(model::EventKind::kError, "", "{}");
    {
        analysis::AnalysisRunner runner(store, Settings());
        for (const int64_t id : {map, lostMap, log, badLog, error}) {
            runner.Submit(store.Get(id));
        }
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(60)));
    }
    EXPECT_EQ(store.Get(map).analysisStatus, "done");
    EXPECT_EQ(
        store.Get(map).analysis,
        "{\"mappings\":1,\"rss_kb\":300,\"pss_kb\":200,\"swap_kb\":4,\"anon_rss_kb\":300,"
        "\"file_rss_kb\":0,\"largest\":[{\"name\":\"[heap]\",\"size_kb\":4096,\"rss_kb\":300}]}");
    EXPECT_EQ(store.Get(lostMap).analysisStatus, "failed: the memory map's content cannot be read");
    EXPECT_EQ(store.Get(log).analysis, "{\"lines\":3}");
    EXPECT_EQ(store.Get(badLog).analysisStatus, "failed: the log tail is not Base64 text");
    EXPECT_EQ(store.Get(error).analysisStatus, "");
    // The two maps and two logs are each written once, whether they succeed or fail. The error
    // event has nothing to analyse and causes no update.
    EXPECT_EQ(store.updates(), 4);
}

}  // namespace

namespace {

// Polls the runner's counts until done says so, for at most two minutes.
bool WaitForCounts(const analysis::AnalysisRunner& runner,
                   const std::function<bool(const analysis::AnalysisCounts&)>& done)
{
    // The steady clock keeps the two minutes right even if the system time is changed. Conditions
    // should be of the "at least" kind, since a value that holds for less than the 20 ms between
    // polls can be missed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(runner.Counts())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int64_t NowMs()
{
    // Wall-clock milliseconds since the epoch, the unit of receivedMs, for events that have to
    // look recent to a runner using the real time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first runner reads both dumps without debug files, so the function name is missing and they
// are grouped as "blind". The second gets no Submit at all: only its periodic sweeps can find the
// dumps and read them again.
TEST_F(AnalysisRunnerTest, DumpsReadWithoutDebugInformationAreReadAgainWhenItIsThereBoundedly)
{
    analysis::AnalysisSettings settings = Settings();
    settings.regroup = [](model::Event& event) {
        event.fingerprint =
            event.analysis.find("vexil_test_segv_here") != std::string::npos ? "named" : "blind";
    };
    const int64_t first = AddDump(ReadAll(s_segv), NowMs());
    const int64_t second = AddDump(ReadAll(s_segv), NowMs());
    {
        // The first reads, before the debug files are there.
        analysis::AnalysisSettings blind = settings;
        blind.debugDirs.clear();
        blind.rereadEvery = std::chrono::milliseconds(0);
        analysis::AnalysisRunner runner(store, blind);
        runner.Submit({store.Get(first), store.Get(second)});
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
    }
    ASSERT_EQ(store.Get(first).fingerprint, "blind");
    ASSERT_EQ(store.Get(second).fingerprint, "blind");

    settings.rereadEvery = std::chrono::milliseconds(20);
    // One dump per sweep and at least an hour between reads of the same dump, so two sweeps deal
    // with both and the later ones find nothing due.
    settings.rereadBatch = 1;
    settings.rereadAfter = std::chrono::hours(1);
    analysis::AnalysisRunner runner(store, settings);
    // One a sweep: two sweeps for the two.
    ASSERT_TRUE(WaitForCounts(runner, [](const auto& counts) { return counts.reread >= 2; }));
    EXPECT_TRUE(WaitForCounts(runner, [](const auto& counts) { return counts.rereadBetter >= 2; }));
    EXPECT_EQ(store.Get(first).fingerprint, "named");
    EXPECT_EQ(store.Get(second).fingerprint, "named");
    // The C library's debug information is still missing from both reads;
    // more sweeps read neither again within the hour.
    const int64_t sweeps = runner.Counts().rereadSweeps;
    // Five further sweeps give the runner a chance to repeat a read, and the count of reads must
    // still be 2 afterwards.
    ASSERT_TRUE(WaitForCounts(
        runner, [&](const auto& counts) { return counts.rereadSweeps >= sweeps + 5; }));
    EXPECT_EQ(runner.Counts().reread, 2);
    // If no module lacked debug information, the dumps would not be candidates for another read
    // anyway, and the check above would prove nothing about the one-hour limit.
    EXPECT_FALSE(MissingDebug(store.Get(first).analysis).empty())
        << "the case needs a module still without debug information";
}

// A second read that finds more needs more room, which is asked of reserve like the first. When
// that is refused, the earlier analysis and grouping must stay as they were.
TEST_F(AnalysisRunnerTest, ABetterReadAgainCountsAgainstTheAgentsQuota)
{
    analysis::AnalysisSettings settings = Settings();
    settings.regroup = [](model::Event& event) {
        event.fingerprint =
            event.analysis.find("vexil_test_segv_here") != std::string::npos ? "named" : "blind";
    };
    const int64_t id = AddDump(ReadAll(s_segv), NowMs());
    {
        analysis::AnalysisSettings blind = settings;
        blind.debugDirs.clear();
        blind.rereadEvery = std::chrono::milliseconds(0);
        analysis::AnalysisRunner runner(store, blind);
        runner.Submit(store.Get(id));
        ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
    }
    const model::Event before = store.Get(id);
    ASSERT_EQ(before.fingerprint, "blind");

    // Declared before the runner, so both outlive it: the callback holds references to them and
    // may be called until the runner is destroyed.
    std::mutex mutex;
    std::vector<uint64_t> asked;
    // Set only after the first read, which was therefore not charged. It refuses each request but
    // records how many bytes were asked for.
    settings.reserve = [&](const std::string&, uint64_t bytes, std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(bytes);
        why = "this client's storage quota for today is used up";
        return false;
    };
    settings.rereadEvery = std::chrono::milliseconds(20);
    analysis::AnalysisRunner runner(store, settings);
    ASSERT_TRUE(WaitForCounts(runner, [](const auto& counts) { return counts.reread >= 1; }));
    ASSERT_TRUE(runner.WaitIdle(std::chrono::seconds(120)));
    EXPECT_EQ(runner.Counts().rereadBetter, 0);
    const model::Event after = store.Get(id);
    EXPECT_EQ(after.fingerprint, "blind");
    EXPECT_EQ(after.analysis, before.analysis);
    // The runner is still alive and sweeping at this point, so the vector has to be read under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_GT(asked[0], 0u) << "only what the new read adds is asked for";
}

}  // namespace
