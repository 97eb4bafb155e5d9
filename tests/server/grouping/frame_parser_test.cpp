/*
 * Checks the way from backtrace text to the short list of function names that identifies a fault.
 * ParseFrames turns text into frames of function, module, offset and file; FunctionKey cuts a
 * function's text down to its bare name; TopFrameKeys takes parsed frames and a limit and returns
 * the names worth grouping by, innermost first. The tests are mainly tables of input and expected
 * result, and a failure prints the input or the name of its row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameParser.h"

namespace {

using grouping::Frame;
using grouping::FunctionKey;
using grouping::ParseFrames;
using grouping::TopFrameKeys;

TEST(ParseFrames, ReadsEachFormAgentsSend)
{
    // An empty string means the frame must leave that field empty. The offset is kept only where
    // no function is named: "(+0x3bfd0)" gives "0x3bfd0", while "(Parser::Read()+0x2a)" gives the
    // name and drops 0x2a. Addresses in brackets, argument values and line numbers are dropped
    // too, so "at src/parser.cpp:12" leaves "src/parser.cpp". Names may hold spaces and
    // parentheses of their own, as in the std::function row.
    const struct {
        const char* line;
        const char* function;
        const char* module;
        const char* offset;
        const char* file;
    } cases[] = {
        {"/opt/vexil/bin/vexil-agent(Parser::Read()+0x2a) [0x55d0c0a01234]", "Parser::Read()",
         "/opt/vexil/bin/vexil-agent", "", ""},
        {"./bin(std::function<void (int)>::operator()(int) const+0x1f) [0x401f]",
         "std::function<void (int)>::operator()(int) const", "./bin", "", ""},
        {"/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f2a1c43bfd0]", "",
         "/lib/x86_64-linux-gnu/libc.so.6", "0x3bfd0", ""},
        {"/usr/lib/libx.so() [0x7f00]", "", "/usr/lib/libx.so", "", ""},
        {"[0x7f2a1c43bfd0]", "", "", "", ""},
        {"#0  0x000055555555513d in Parser::Read (this=0x0, n=3) at src/parser.cpp:12",
         "Parser::Read", "", "", "src/parser.cpp"},
        {"#1  0x00007ffff7a05b97 in __libc_start_main () from /lib/x86_64-linux-gnu/libc.so.6",
         "__libc_start_main", "/lib/x86_64-linux-gnu/libc.so.6", "", ""},
        {"#2  f (x=0) at a.cpp:5", "f", "", "", "a.cpp"},
        {"#3  0x0000000000401136 in ?? ()", "", "", "", ""},
        {"#4  <signal handler called>", "<signal handler called>", "", "", ""},
        {"#0 0x00005555 in Scanner::Run()", "Scanner::Run()", "", "", ""},
        {"#5 0x7f in (anonymous namespace)::Tick (n=1) at t.cc:9", "(anonymous namespace)::Tick",
         "", "", "t.cc"},
        {"#6 0x7f in std::vector<int, std::allocator<int> >::at (this=0x1) at v.h:3:7",
         "std::vector<int, std::allocator<int> >::at", "", "", "v.h"},
        {"#0 0x4f2a in Parse /src/parse.cpp:12:3 (/opt/bin/agent+0x4f2a)", "Parse",
         "/opt/bin/agent", "", "/src/parse.cpp"},
        {"#1 0x4f2a  (/opt/bin/agent+0x4f2a)", "", "/opt/bin/agent", "0x4f2a", ""},
    };
    for (const auto& c : cases) {
        const std::vector<Frame> frames = ParseFrames(c.line);
        // Must be an ASSERT: frames[0] below is undefined when nothing was parsed.
        ASSERT_EQ(frames.size(), 1u) << c.line;
        EXPECT_EQ(frames[0].function, c.function) << c.line;
        EXPECT_EQ(frames[0].module, c.module) << c.line;
        EXPECT_EQ(frames[0].offset, c.offset) << c.line;
        EXPECT_EQ(frames[0].file, c.file) << c.line;
    }
}

TEST(ParseFrames, SkipsOtherLinesAndStopsAtThreadsAndHostAddresses)
{
    const std::string crashText =
        "Backtrace:\n"
        "/opt/bin/agent(a()+0x1) [0x1]\n"
        "not a frame at all\n"
        "/opt/bin/agent(b()+0x1) [0x2]\n"
        "tid=4242 name=agent state=S\n"
        "/opt/bin/agent(after()+0x1) [0x3]\n";
    // Only a() and b() count. The heading and the stray line are passed over, but the tid= line
    // ends the backtrace, so after() is not read although it has a frame's form.
    EXPECT_EQ(ParseFrames(crashText).size(), 2u);
    // Blank lines don't end the backtrace, but the host list does: the gdb frame behind it is well
    // formed and still left out.
    EXPECT_EQ(ParseFrames("/b(a+0x1) [0x1]\n\n\nHost Ip List:\n #0 0x1 in f ()").size(), 1u);
    const std::string gdbThreads =
        "Thread 2 (Thread 0x7f (LWP 12)):\n#0  0x1 in worker () at w.c:3\n"
        "#1  0x2 in start_thread () from /lib/libc.so.6\n"
        "Thread 1 (Thread 0x7e (LWP 11)):\n#0  0x3 in main () at m.c:1\n";
    // The first Thread heading comes before any frame and doesn't stop the reading; the second
    // does. That leaves worker and start_thread, and main of the other thread stays out.
    const std::vector<Frame> frames = ParseFrames(gdbThreads);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].function, "worker");
}

TEST(FunctionKey, OneFunctionWhateverItsForm)
{
    // Arguments, qualifiers and bracketed suffixes go, so a name from backtrace() and one from gdb
    // give the same key. The parentheses of operator() belong to the name: "Box::operator()(int)"
    // loses only its last pair. Parentheses inside template arguments stay as well, as in
    // std::function<void (int)>.
    const struct {
        const char* function;
        const char* key;
    } cases[] = {
        {"Parser::Read()", "Parser::Read"},
        {"Parser::Read(int, char const*) const", "Parser::Read"},
        {"Parser::Read", "Parser::Read"},
        {"Parser::Read [clone .cold]", "Parser::Read"},
        {"Parser::Name[abi:cxx11]() const", "Parser::Name"},
        {"Box::operator()(int)", "Box::operator()"},
        {"Box::operator()", "Box::operator()"},
        {"Box::get() &&", "Box::get"},
        {"std::function<void (int)>::operator()(int) const",
         "std::function<void (int)>::operator()"},
        {"main", "main"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FunctionKey(c.function), c.key) << c.function;
    }
}

TEST(TopFrameKeys, LeavesOutHandlerAndCLibraryFrames)
{
    // Handler frames go whether they are known by name, as in the first row, or by standing above
    // gdb's signal frame, as in the second. C library frames go at both ends of the stack. A frame
    // without a function becomes the module's file name plus the offset, such as "agent+0x1a2b"; a
    // bare address gives no key, so a trace can end with an empty list.
    const struct {
        const char* name;
        std::string backtrace;
        std::vector<std::string> keys;
    } cases[] = {
        {"the agent's own backtrace from its crash handler",
         "/opt/bin/agent(zub::CAppError::CreateBackTrace()+0x1c) [0x1]\n"
         "/opt/bin/agent(OnCrashSignalHandler(int)+0x44) [0x2]\n"
         "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x3]\n"
         "/opt/bin/agent(Parser::Read()+0x2a) [0x4]\n"
         "/opt/bin/agent(Scanner::Run()+0x91) [0x5]\n"
         "/lib/x86_64-linux-gnu/libc.so.6(+0x89134) [0x6]\n"
         "/lib/x86_64-linux-gnu/libc.so.6(__clone+0x44) [0x7]\n",
         {"Parser::Read", "Scanner::Run"}},
        {"gdb with the signal frame",
         "#0  handler (sig=11) at h.c:3\n#1  <signal handler called>\n"
         "#2  0x1 in Parse (p=0x0) at p.c:9\n#3  0x2 in main () at m.c:4\n"
         "#4  0x3 in __libc_start_call_main (main=0x4) at "
         "../sysdeps/nptl/libc_start_call_main.h:58\n",
         {"Parse", "main"}},
        {"abort in a thread",
         "#0  __pthread_kill_implementation (no_tid=0) at ./nptl/pthread_kill.c:44\n"
         "#1  0x1 in __GI_raise (sig=6) at ../sysdeps/posix/raise.c:26\n"
         "#2  0x2 in __GI_abort () at ./stdlib/abort.c:79\n"
         "#3  0x3 in Worker::Check (this=0x5) at worker.cpp:17\n"
         "#4  0x4 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442\n"
         "#5  0x5 in clone3 () at ../sysdeps/unix/sysv/linux/x86_64/clone3.S:81\n",
         {"Worker::Check"}},
        {"unnamed frames keep their module and offset; bare addresses give nothing",
         "[0x7f00]\n/opt/bin/agent(+0x1a2b) [0x55]\n/opt/bin/agent(main+0x9) [0x56]\n",
         {"agent+0x1a2b", "main"}},
        {"at most five",
         "#0 0x1 in a ()\n#1 0x1 in b ()\n#2 0x1 in c ()\n#3 0x1 in d ()\n#4 0x1 in e ()\n"
         "#5 0x1 in f ()\n",
         {"a", "b", "c", "d", "e"}},
        {"the demo agent's",
         "#0 0x00005555 in Scanner::Run()\n#1 0x00007fff in start_thread\n",
         {"Scanner::Run"}},
        {"nothing usable", "[0x1]\n[0x2]\n/lib/libc.so.6(abort+0x1) [0x3]\n", {}},
    };
    for (const auto& c : cases) {
        // The limit is 5: the row with six frames, a to f, must lose f, the outermost.
        EXPECT_EQ(TopFrameKeys(ParseFrames(c.backtrace), 5), c.keys) << c.name;
    }
}

}  // namespace
