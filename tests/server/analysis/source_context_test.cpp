/*
 * Checks how source lines are found for a core's frames without leaving the directories given for
 * them. The first tests take the steps one by one: a recorded path becomes a list of candidates, a
 * candidate is opened beneath a root, and lines are read from the open descriptor. The last ones
 * run the stack command on a real core and look at the frame in its JSON and text output. That
 * core is made once for the suite, and each test using it first asserts that it exists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CoreMaker.h"
#include "SourceContext.h"
#include "SourceFiles.h"
#include "TempDir.h"

namespace {

using namespace analysis;

namespace fs = std::filesystem;

// Puts "/" between components and none in front: "src" and "main.c" give "src/main.c", and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& components)
{
    std::string path;
    for (const std::string& part : components) {
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

TEST(SourceCandidatesTest, PathsFromADumpNeverLeaveTheDirectoryTheyAreLookedUpIn)
{
    // Forty directories and a file name make 41 components; the table expects no candidates for a
    // path this deep.
    const std::string deep = [] {
        std::string path;
        for (int i = 0; i < 40; ++i) {
            path += "/d";
        }
        return path + "/x.c";
    }();
    // Candidates are expected longest first, each dropping one more leading directory. A ".."
    // removes the component before it, so "/build/../src/./main.c" leaves "src/main.c", and one
    // with nothing left to remove is dropped. A path that ends without a file name or holds a NUL
    // gives none; the length 5 keeps that NUL in the string.
    const struct {
        std::string path;
        std::vector<std::string> expected;
    } cases[] = {
        {"/build/app/src/main.c",
         {"build/app/src/main.c", "app/src/main.c", "src/main.c", "main.c"}},
        {"src/main.c", {"src/main.c", "main.c"}},
        {"/build/../src/./main.c", {"src/main.c", "main.c"}},
        {"../../etc/passwd", {"etc/passwd", "passwd"}},
        {"/a/b/../../../../etc/shadow", {"etc/shadow", "shadow"}},
        {"a//b.c", {"a/b.c", "b.c"}},
        {"", {}},
        {"/", {}},
        {"/src/", {}},
        {"..", {}},
        {"/a/..", {}},
        {std::string("a\0b.c", 5), {}},
        {deep, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& candidate : SourceCandidates(c.path)) {
            for (const std::string& part : candidate) {
                // Checked before joining, because Joined hides an empty first component: "" and
                // "x" also give "x".
                EXPECT_TRUE(part != ".." && part != "." && !part.empty()) << c.path;
            }
            got.push_back(Joined(candidate));
        }
        EXPECT_EQ(got, c.expected) << c.path;
    }
}

TEST(OpenBeneathTest, OnlyARegularFileReachedWithoutSymbolicLinksIsOpened)
{
    TempDir work;
    const std::string root = work.file("sources");
    work.write("sources/src/main.c", "int main() {}\n");
    work.write("outside/secret.c", "secret\n");
    // Both links lead to a file that exists, so a refusal below comes from the link and not from a
    // missing target.
    fs::create_directory_symlink(work.file("outside"), root + "/linked-dir");
    fs::create_symlink(work.file("outside/secret.c"), root + "/src/linked.c");
    ASSERT_EQ(::mkfifo((root + "/src/fifo.c").c_str(), 0600), 0);
    fs::create_directories(root + "/src/dir.c");
    // The path with ".." is refused even though it would end at a file inside the tree, and so is
    // an empty list, which would name the root itself.
    const struct {
        std::vector<std::string> components;
        bool opens;
    } cases[] = {
        {{"src", "main.c"}, true},
        {{"linked-dir", "secret.c"}, false},  // a directory link out of the tree
        {{"src", "linked.c"}, false},         // a file link out of the tree
        {{"src", "fifo.c"}, false},           // would block a reader
        {{"src", "dir.c"}, false},
        {{"src", "..", "src", "main.c"}, false},
        {{"src", "missing.c"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string why;
        const int fd = OpenBeneath(root, c.components, why);
        EXPECT_EQ(fd >= 0, c.opens) << Joined(c.components) << ": " << why;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Through the candidates: a dump's absolute path finds the tree's file by its tail.
    const int found = OpenSource({work.file("empty"), root}, "/home/builder/project/src/main.c");
    EXPECT_GE(found, 0);
    if (found >= 0) {
        ::close(found);
    }
    // The tail src/linked.c exists in the tree but is a link, and no shorter tail matches, so
    // nothing may be opened.
    EXPECT_LT(OpenSource({root}, "/elsewhere/src/linked.c"), 0);
}

TEST(ReadLinesTest, LinesAroundAPlaceAreCutAndBounded)
{
    TempDir work;
    const std::string longLine(500, 'x');
    // Lines count from 1 and last is included: 2 to 4 of five lines gives b, c and d. A carriage
    // return before the newline is dropped. Each of the two invalid bytes becomes its own U+FFFD,
    // written as three bytes. The last content is 6 bytes against a bound of 4, so the read fails
    // although the line asked for is short.
    const struct {
        std::string content;
        int first;
        int last;
        size_t maxBytes;
        bool ok;
        std::vector<std::string> expected;
    } cases[] = {
        {"a\nb\nc\nd\ne\n", 2, 4, 1000, true, {"b", "c", "d"}},
        {"a\r\nb\r\nc\r\n", 1, 2, 1000, true, {"a", "b"}},
        {"a\nb", 1, 9, 1000, true, {"a", "b"}},  // no last newline, ends early
        {"a\nb\n", 5, 9, 1000, true, {}},        // past the end
        {longLine + "\n", 1, 1, 1000, true, {std::string(20, 'x') + "..."}},
        {"\xff\xfe ok\n", 1, 1, 1000, true, {"\xef\xbf\xbd\xef\xbf\xbd ok"}},
        {"a\nb\nc\n", 1, 1, 4, false, {}},  // larger than the bound: not read
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = work.write("f" + std::to_string(n++), c.content);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> lines;
        // The 20 is the longest line kept: 500 characters come back as 20 and "...".
        EXPECT_EQ(ReadLines(fd, c.first, c.last, 20, c.maxBytes, lines), c.ok) << c.content;
        ::close(fd);
        if (c.ok) {
            EXPECT_EQ(lines, c.expected) << c.content;
        }
    }
}

// The frames of a real core, given the lines of a source tree the test lays out.
class SourceContextCoreTest : public ::testing::Test {
protected:
    // Runs once for all tests of the suite. A failure leaves s_core empty and the reason in s_why
    // for the tests to report. Without DEBUGINFOD_URLS, debug information is not fetched from a
    // server, so the result depends on local files.
    static void SetUpTestSuite()
    {
        ::unsetenv("DEBUGINFOD_URLS");
        // Holds the core file, so it has to last until TearDownTestSuite deletes it.
        s_dir = new TempDir;
        fs::create_directories(s_dir->file("core"));
        if (!CrashCore(VEXIL_CRASHER, {"segv"}, s_dir->file("core"), s_core, s_why)) {
            s_core.clear();
        }
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    // The crashing thread's frame in vexil_test_segv_here, as the reader gave it.
    static bool CrashFrame(const std::vector<std::string>& extra, rapidjson::Document& document,
                           const rapidjson::Value*& frame, std::string& out)
    {
        std::vector<std::string> argv{VEXIL_REPORT_BIN, "stack",       "--json",
                                      "--exe",          VEXIL_CRASHER, s_core};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const CommandResult result = RunCommand(argv, std::chrono::seconds(120));
        // Set before the first return, so a caller can print the command's output on failure too.
        out = result.out + result.err;
        document.Parse(result.out.c_str());
        if (result.status != 0 || !document.IsObject()) {
            return false;
        }
        // crashing_thread is an index into the threads array, not a thread id.
        const auto& thread = document["threads"][document["crashing_thread"].GetUint()];
        for (const auto& candidate : thread["frames"].GetArray()) {
            // A frame may have no function name, and rapidjson does not allow reading a member
            // that is missing.
            if (candidate.HasMember("function") &&
                std::string(candidate["function"].GetString()) == "vexil_test_segv_here") {
                // Points into document, which the caller must keep unchanged for as long as it
                // uses the frame.
                frame = &candidate;
                return true;
            }
        }
        return false;
    }

    static TempDir* s_dir;
    static std::string s_core;
    // Says why no core was made; meaningful when s_core is empty.
    static std::string s_why;
};

TempDir* SourceContextCoreTest::s_dir = nullptr;
std::string SourceContextCoreTest::s_core;
std::string SourceContextCoreTest::s_why;

TEST_F(SourceContextCoreTest, AFramesLinesComeFromTheSourceTreeAsText)
{
    ASSERT_FALSE(s_core.empty()) << s_why;
    TempDir tree;
    // The source in a tree of its own, under the tail of the path the
    // compiler recorded; a hostile line that would be markup stays text.
    const std::string original = TempDir::read(VEXIL_CRASHER_SOURCE);
    ASSERT_FALSE(original.empty());
    tree.write("programs/crasher.c", original);

    rapidjson::Document document;
    const rapidjson::Value* frame = nullptr;
    std::string out;
    ASSERT_TRUE(CrashFrame({"--sources", tree.path()}, document, frame, out)) << out;
    ASSERT_TRUE(frame->HasMember("context")) << out;
    const auto& context = (*frame)["context"];
    const int line = (*frame)["line"].GetInt();
    const int first = context["first_line"].GetInt();
    // Keeps the difference below from being negative, which the cast to unsigned would turn into a
    // huge index.
    ASSERT_LE(first, line);
    const auto& lines = context["lines"];
    ASSERT_GT(lines.Size(), static_cast<unsigned>(line - first));
    EXPECT_NE(std::string(lines[static_cast<unsigned>(line - first)].GetString())
                  .find("*vexil_null_target = 42;"),
              std::string::npos)
        << out;
    EXPECT_STREQ(context["origin"].GetString(), "sources");

    const CommandResult text = RunCommand(
        {VEXIL_REPORT_BIN, "stack", "--exe", VEXIL_CRASHER, "--sources", tree.path(), s_core},
        std::chrono::seconds(120));
    EXPECT_NE(text.out.find(">" + std::string(6 - std::to_string(line).size(), ' ') +
                            std::to_string(line) + "      *vexil_null_target = 42;"),
              std::string::npos)
        << text.out;
}

TEST_F(SourceContextCoreTest, NoLinesFromOutsideTheTreeOrThroughALink)
{
    ASSERT_FALSE(s_core.empty()) << s_why;
    TempDir tree;
    // A link to the real file: the reader follows none.
    fs::create_directories(tree.file("programs"));
    fs::create_symlink(fs::absolute(VEXIL_CRASHER_SOURCE), tree.file("programs/crasher.c"));
    // Without --sources no tree is searched at all; with it, the tree holds just the link.
    const struct {
        std::vector<std::string> extra;
    } cases[] = {{{}}, {{"--sources", tree.path()}}};
    for (const auto& c : cases) {
        rapidjson::Document document;
        const rapidjson::Value* frame = nullptr;
        std::string out;
        // The frame itself must still be found: refused sources cost the context, not the stack.
        ASSERT_TRUE(CrashFrame(c.extra, document, frame, out)) << out;
        EXPECT_FALSE(frame->HasMember("context")) << out;
    }
}

}  // namespace
