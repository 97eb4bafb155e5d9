/*
 * Checks that core files of a small crashing program are read into the right signal, threads,
 * frames and source lines, both through ReadCoreStack and through the command line programs. The
 * suite's setup makes five cores and keeps their paths behind one global pointer, which the tests
 * then only read. A test passes a path to Read, picks a thread with Crashing and looks up
 * functions with FrameOf. A core that could not be made is an empty path, so the failure shows up
 * in the tests that use that core and not in the setup.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "CoreMaker.h"
#include "CoreStack.h"
#include "StackFormat.h"
#include "TempDir.h"

namespace {

using namespace analysis;

namespace fs = std::filesystem;

// The cores are made once: each costs a process and, where the kernel's
// core pattern is not usable, a gdb run.
struct Cores {
    TempDir dir;
    std::string segv;
    std::string abortThread;
    std::string live;
    std::string stripped;  // the stripped binary's SIGSEGV
    std::string moved;     // a copy of the program, removed after it crashed
    // Each of the five makers is handed this same string for its failure text. Read prints it when
    // it is given an empty core path.
    std::string why;
};

// Set by SetUpTestSuite and deleted by TearDownTestSuite, so it is valid inside the tests of this
// suite and null before and after them.
Cores* g_cores = nullptr;

// Returns the path of the new core, or an empty string with the reason left in why. It raises no
// test failure itself: Read turns the empty path into one.
std::string Made(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, std::string& why)
{
    fs::create_directories(dir);
    std::string core;
    if (!CrashCore(program, args, dir, core, why)) {
        return "";
    }
    return core;
}

class CoreStackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The machine's debuginfod servers are not part of these tests.
        ::unsetenv("DEBUGINFOD_URLS");
        g_cores = new Cores;
        Cores& c = *g_cores;
        const std::string root = c.dir.path();
        c.segv = Made(VEXIL_CRASHER, {"segv"}, root + "/segv", c.why);
        c.abortThread = Made(VEXIL_CRASHER, {"abort-thread"}, root + "/abort", c.why);
        c.stripped = Made(VEXIL_CRASHER_STRIPPED, {"segv"}, root + "/stripped", c.why);
        fs::create_directories(root + "/live");
        // LiveCore writes straight into the shared field, so a failure has to clear it by hand to
        // give the same empty path that Made returns.
        if (!LiveCore(VEXIL_CRASHER, root + "/live", 0, c.live, c.why)) {
            c.live.clear();
        }
        // The program's copy and its core go to two directories, moved-program and moved, so that
        // deleting the first leaves the core in place.
        const std::string copy = root + "/moved-program/crasher";
        fs::create_directories(root + "/moved-program");
        fs::copy_file(VEXIL_CRASHER, copy);
        c.moved = Made(copy, {"segv"}, root + "/moved", c.why);
        // This must come after the crash: the copy has to exist to run, and has to be gone before
        // a test reads the core that names its path.
        fs::remove_all(root + "/moved-program");
    }
    static void TearDownTestSuite()
    {
        delete g_cores;
        g_cores = nullptr;
    }

    // Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one. After a failed read the caller still gets a
    // stack, so tests check sizes with ASSERT before they index into it.
    static analysis::CoreStack Read(const std::string& core,
                                    const analysis::StackOptions& options = {})
    {
        EXPECT_FALSE(core.empty()) << g_cores->why;
        analysis::CoreStack stack;
        std::string error;
        EXPECT_TRUE(analysis::ReadCoreStack(core, options, stack, error)) << error;
        return stack;
    }
};

// The result refers into the stack passed in, so that stack must outlive it. Without a crashing
// thread the test is marked as failed and an empty static thread is returned, which keeps the
// reference valid but has no frames to index.
const analysis::StackThread& Crashing(const analysis::CoreStack& stack)
{
    static const analysis::StackThread kNone;
    // The index is signed and -1 stands for no crashing thread. The sign is tested before the cast
    // to size_t, which would turn -1 into a huge index.
    if (stack.crashingThread < 0 ||
        stack.crashingThread >= static_cast<int>(stack.threads.size())) {
        ADD_FAILURE() << "no crashing thread";
        return kNone;
    }
    return stack.threads[static_cast<size_t>(stack.crashingThread)];
}

// The index of the first frame of function, or -1.
int FrameOf(const analysis::StackThread& thread, const std::string& function)
{
    for (size_t i = 0; i < thread.frames.size(); ++i) {
        if (thread.frames[i].function == function) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The length is compared first because the subtraction is unsigned. With the text "main" and the
// end "/crasher", 4 - 8 would wrap round and compare would throw; with "/a/crasher" the comparison
// starts at 10 - 8 = 2.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(CoreStackTest, SegvNamesTheSignalTheProgramAndTheFaultingFunctionWithItsLine)
{
    const analysis::CoreStack stack = Read(g_cores->segv);
    EXPECT_EQ(stack.signal, 11);
    EXPECT_EQ(analysis::SignalName(stack.signal), "SIGSEGV");
    EXPECT_EQ(stack.program, "crasher");
    EXPECT_NE(stack.arguments.find("segv"), std::string::npos) << stack.arguments;
    EXPECT_TRUE(EndsWith(stack.executable, "/crasher")) << stack.executable;
    // Zero is a real fault address here, that of a store through a null pointer, so the flag is
    // what tells it from a core without any address.
    ASSERT_TRUE(stack.hasFaultAddress);
    EXPECT_EQ(stack.faultAddress, 0u);

    const analysis::StackThread& thread = Crashing(stack);
    // Frames 0 to 3 are indexed below, so fewer than four has to end the test here.
    ASSERT_GE(thread.frames.size(), 4u);
    // Innermost first: the faulting call, its two recursive callers, main.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(thread.frames[i].function, "vexil_test_segv_here") << i;
        EXPECT_TRUE(EndsWith(thread.frames[i].file, "crasher.c")) << thread.frames[i].file;
        EXPECT_GT(thread.frames[i].line, 0);
        EXPECT_TRUE(EndsWith(thread.frames[i].module, "/crasher")) << thread.frames[i].module;
        EXPECT_TRUE(thread.frames[i].hasOffset);
    }
    EXPECT_EQ(thread.frames[3].function, "main");
    // The fault is on the line of the store; the callers on the call's.
    EXPECT_NE(thread.frames[0].line, thread.frames[1].line);
    // Both callers are stopped in the same recursive call statement, hence one line number for the
    // two.
    EXPECT_EQ(thread.frames[1].line, thread.frames[2].line);
}

TEST_F(CoreStackTest, AbortInASecondThreadMarksThatThreadAsCrashed)
{
    const analysis::CoreStack stack = Read(g_cores->abortThread);
    EXPECT_EQ(stack.signal, 6);
    EXPECT_EQ(analysis::SignalName(stack.signal), "SIGABRT");
    EXPECT_FALSE(stack.hasFaultAddress);
    // The choice of the other thread further down relies on there being exactly two.
    ASSERT_EQ(stack.threads.size(), 2u);

    const analysis::StackThread& crashed = Crashing(stack);
    const int abortFrame = FrameOf(crashed, "vexil_test_abort_in_worker");
    ASSERT_GE(abortFrame, 0) << analysis::StackText(stack);
    EXPECT_GE(FrameOf(crashed, "abort"), 0) << analysis::StackText(stack);
    // Frames run from the innermost outwards, so a smaller index means a later call: abort has to
    // come before the function that called it.
    EXPECT_LT(FrameOf(crashed, "abort"), abortFrame);
    // A library's frames name the file the process mapped, not its soname.
    const std::string& libc = crashed.frames[static_cast<size_t>(FrameOf(crashed, "abort"))].module;
    // A find from the right that may start no later than position 0 matches at the beginning or
    // not at all, so this tests for an absolute path.
    EXPECT_EQ(libc.rfind('/', 0), 0u) << libc;
    EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
    EXPECT_EQ(FrameOf(crashed, "main"), -1);

    // With two threads the other index is 1 when the crashed one is 0, and 0 when it is 1.
    const analysis::StackThread& other = stack.threads[stack.crashingThread == 0 ? 1 : 0];
    EXPECT_NE(other.tid, crashed.tid);
    EXPECT_GE(FrameOf(other, "main"), 0) << analysis::StackText(stack);
}

TEST_F(CoreStackTest, DumpOfARunningProcessHasNoSignalAndShowsWhereItWaits)
{
    const analysis::CoreStack stack = Read(g_cores->live);
    EXPECT_EQ(stack.signal, 0);
    // Crashing would report a failure for this core, so the test takes thread 0 directly once the
    // size is known to be 1.
    EXPECT_EQ(stack.crashingThread, -1);
    ASSERT_EQ(stack.threads.size(), 1u);
    EXPECT_GE(FrameOf(stack.threads[0], "vexil_test_wait_forever"), 0)
        << analysis::StackText(stack);
    EXPECT_GE(FrameOf(stack.threads[0], "main"), 0);
}

TEST_F(CoreStackTest, WithoutDebugInformationFramesKeepModuleAndOffset)
{
    const analysis::CoreStack stripped = Read(g_cores->stripped);
    const analysis::CoreStack full = Read(g_cores->segv);
    EXPECT_EQ(stripped.signal, 11);
    const analysis::StackThread& thread = Crashing(stripped);
    ASSERT_FALSE(thread.frames.empty());
    EXPECT_EQ(FrameOf(thread, "vexil_test_segv_here"), -1) << analysis::StackText(stripped);
    EXPECT_TRUE(EndsWith(thread.frames[0].module, "stripped/crasher")) << thread.frames[0].module;
    ASSERT_TRUE(thread.frames[0].hasOffset);
    EXPECT_TRUE(thread.frames[0].file.empty());
    // Stripping moves no code: the same fault at the same offset.
    EXPECT_EQ(thread.frames[0].offset, Crashing(full).frames[0].offset);
}

TEST_F(CoreStackTest, DebugDirectoriesNameTheFramesOfAStrippedProgram)
{
    // A flat directory holding crasher.debug, and the same file in the
    // build ID layout.
    TempDir buildIdDir;
    // The reading without any debug directory gives the offset that the named frames are compared
    // with below: debug files may add names but must not move a frame.
    const analysis::CoreStack plain = Read(g_cores->stripped);
    {
        const std::string out =
            RunCommand({"eu-readelf", "-n", VEXIL_CRASHER_STRIPPED}, std::chrono::seconds(30)).out;
        const size_t at = out.find("Build ID: ");
        ASSERT_NE(at, std::string::npos) << out;
        // Takes the rest of the line after the label, whose length is 10. With the label at 4 and
        // the newline at 18, the ID starts at 14 and is 18 - 4 - 10 = 4 characters long.
        const std::string id = out.substr(at + 10, out.find('\n', at) - at - 10);
        // The first two digits name the directory and the rest the file, so "abcdef" becomes
        // .build-id/ab/cdef.debug. An ID of two digits or fewer would leave the file name empty.
        ASSERT_GT(id.size(), 2u);
        fs::create_directories(buildIdDir.path() + "/.build-id/" + id.substr(0, 2));
        fs::copy_file(
            std::string(VEXIL_CRASHER_DEBUG_DIR) + "/crasher.debug",
            buildIdDir.path() + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
    }
    TempDir wrongDir;  // a file of the right name but another build
    fs::copy_file(VEXIL_REPORT_BIN, wrongDir.path() + "/crasher.debug");

    for (const std::string& dir : {std::string(VEXIL_CRASHER_DEBUG_DIR), buildIdDir.path()}) {
        analysis::StackOptions options;
        // The directory with the mismatched file comes first, so the reader has to pass over that
        // file and go on to the next directory to find the names.
        options.debugDirs = {wrongDir.path(), dir};
        const analysis::CoreStack stack = Read(g_cores->stripped, options);
        const analysis::StackThread& thread = Crashing(stack);
        ASSERT_FALSE(thread.frames.empty());
        EXPECT_EQ(thread.frames[0].function, "vexil_test_segv_here") << dir;
        EXPECT_TRUE(EndsWith(thread.frames[0].file, "crasher.c")) << dir;
        EXPECT_EQ(thread.frames[0].offset, Crashing(plain).frames[0].offset);
    }
    analysis::StackOptions wrongOnly;
    wrongOnly.debugDirs = {wrongDir.path()};
    // The stack returned by Read is a temporary that lives until the end of this statement, so the
    // reference from Crashing is still valid inside FrameOf.
    EXPECT_EQ(FrameOf(Crashing(Read(g_cores->stripped, wrongOnly)), "vexil_test_segv_here"), -1);
}

TEST_F(CoreStackTest, ExeOptionStandsInForAProgramNoLongerAtItsPath)
{
    const analysis::CoreStack without = Read(g_cores->moved);
    EXPECT_EQ(FrameOf(Crashing(without), "vexil_test_segv_here"), -1)
        << analysis::StackText(without);
    ASSERT_FALSE(Crashing(without).frames.empty());
    EXPECT_TRUE(Crashing(without).frames[0].hasOffset);

    analysis::StackOptions options;
    options.executable = VEXIL_CRASHER;
    const analysis::CoreStack with = Read(g_cores->moved, options);
    EXPECT_EQ(Crashing(with).frames.at(0).function, "vexil_test_segv_here")
        << analysis::StackText(with);
}

TEST_F(CoreStackTest, FilesThatAreNoCoreAreRefusedWithTheReason)
{
    TempDir dir;
    // The reason is a fragment looked for inside the error, not the whole text. The last case is a
    // valid ELF file, so it gets past the ELF check and is refused for its type.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing"), "cannot open"},
        {dir.write("empty", ""), "not an ELF file"},
        {dir.write("text", "core of vexil-agent pid 4242\n"), "not an ELF file"},
        {VEXIL_CRASHER, "not a core file"},
    };
    for (const auto& c : cases) {
        analysis::CoreStack stack;
        std::string error;
        EXPECT_FALSE(analysis::ReadCoreStack(c.path, {}, stack, error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
    }
}

TEST_F(CoreStackTest, TheServersReaderProgramReadsAsTheCommandDoes)
{
    // The lean reader the server runs is the same command: the same
    // backtraces, text and JSON, and the same refusals.
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"stack", "--json", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR, g_cores->segv}},
        {{"stack", "--debuginfo", VEXIL_CRASHER_DEBUG_DIR, g_cores->abortThread}},
        {{"stack", "--json", g_cores->stripped}},
        {{"stack", g_cores->segv, "--bogus"}},
        {{"stack", "/no/such/core"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command{VEXIL_REPORT_BIN};
        std::vector<std::string> reader{VEXIL_CORE_READER_BIN};
        command.insert(command.end(), c.args.begin(), c.args.end());
        reader.insert(reader.end(), c.args.begin(), c.args.end());
        const CommandResult expected =
            RunCommand(command, std::chrono::seconds(60), {"DEBUGINFOD_URLS"});
        const CommandResult got = RunCommand(reader, std::chrono::seconds(60), {"DEBUGINFOD_URLS"});
        // Exit status and standard output have to agree between the two programs. Standard error
        // is only shown when the status differs, not compared.
        EXPECT_EQ(got.status, expected.status) << c.args.back() << ": " << got.err;
        EXPECT_EQ(got.out, expected.out) << c.args.back();
    }
    const CommandResult other =
        RunCommand({VEXIL_CORE_READER_BIN, "serve"}, std::chrono::seconds(60));
    EXPECT_EQ(other.status, 2) << "the reader runs the stack command only";
}

TEST_F(CoreStackTest, CommandPrintsTextAndJson)
{
    // A trusted local core: the program is read where the core says.
    const CommandResult text =
        RunCommand({VEXIL_REPORT_BIN, "stack", "--open-mapped-files", g_cores->segv},
                   std::chrono::seconds(60), {"DEBUGINFOD_URLS"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("signal:     11 (SIGSEGV), fault address 0x0\n"), std::string::npos)
        << text.out;
    // The mark and the first frame are matched as one string across the line break, which ties the
    // crashed mark to the thread whose frames follow it.
    EXPECT_NE(text.out.find(" (crashed)\n  #0   0x"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" vexil_test_segv_here in "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("crasher.c:"), std::string::npos) << text.out;

    // By default only the operator's debug files name the frames.
    const CommandResult json = RunCommand({VEXIL_REPORT_BIN, "stack", "--json", "--debuginfo",
                                           VEXIL_CRASHER_DEBUG_DIR, g_cores->segv},
                                          std::chrono::seconds(60), {"DEBUGINFOD_URLS"});
    ASSERT_EQ(json.status, 0) << json.err;
    rapidjson::Document document;
    document.Parse(json.out.c_str());
    // rapidjson's member lookup requires an object, so output that did not parse has to stop the
    // test before the first lookup.
    ASSERT_TRUE(document.IsObject()) << json.out;
    EXPECT_EQ(document["signal"].GetInt(), 11);
    EXPECT_STREQ(document["signal_name"].GetString(), "SIGSEGV");
    EXPECT_STREQ(document["program"].GetString(), "crasher");
    const rapidjson::Value& threads = document["threads"];
    const int crashed = document["crashing_thread"].GetInt();
    ASSERT_LT(crashed, static_cast<int>(threads.Size()));
    const rapidjson::Value& top = threads[static_cast<rapidjson::SizeType>(crashed)]["frames"][0];
    EXPECT_STREQ(top["function"].GetString(), "vexil_test_segv_here");
    // The pc and the offset are JSON strings in hexadecimal with a 0x prefix, while the line is a
    // plain integer.
    EXPECT_EQ(std::string(top["pc"].GetString()).rfind("0x", 0), 0u);
    EXPECT_EQ(std::string(top["offset"].GetString()).rfind("0x", 0), 0u);
    EXPECT_TRUE(top["line"].IsInt());

    // Status 2 stands for a wrong command line, which includes a timeout of 0, and status 1 for a
    // well-formed command whose file is no core.
    const struct {
        std::vector<std::string> args;
        int status;
    } failures[] = {
        {{"stack"}, 2},
        {{"stack", g_cores->segv, "--bogus"}, 2},
        {{"stack", "--debuginfo"}, 2},
        {{"stack", g_cores->segv, "--timeout", "0"}, 2},
        {{"stack", VEXIL_CRASHER}, 1},
    };
    for (const auto& f : failures) {
        std::vector<std::string> argv{VEXIL_REPORT_BIN};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        const CommandResult result = RunCommand(argv, std::chrono::seconds(60));
        EXPECT_EQ(result.status, f.status) << f.args.size();
        EXPECT_TRUE(result.out.empty());
        EXPECT_FALSE(result.err.empty());
    }
}

}  // namespace
