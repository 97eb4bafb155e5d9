#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/ToolUtil.h"

using zub::CFileUtil;

namespace {

bool IsRegular(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(WriteNewFile, CreatesAndReplacesWithExactlyTheText)
{
    TempDir dir;
    const std::string path = dir.file("state");
    const char* texts[] = {"a much longer first content", "short", "", "last"};
    for (const bool sync : {false, true}) {
        for (const char* text : texts) {
            ASSERT_TRUE(CFileUtil::WriteNewFile(path, text, sync)) << text;
            EXPECT_EQ(TempDir::read(path), text);
            // Nothing but the target is left once a write has succeeded.
            EXPECT_EQ(TempDir::entries(dir.path()), std::set<std::string>{"state"});
        }
    }
}

TEST(WriteNewFile, RelativePathWritesInTheCurrentDirectory)
{
    TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const bool written = CFileUtil::WriteNewFile("here", "text", true);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(written);
    EXPECT_EQ(TempDir::read(dir.file("here")), "text");
    EXPECT_EQ(TempDir::entries(dir.path()), std::set<std::string>{"here"});
}

TEST(WriteNewFile, ReplacesASymbolicLinkRatherThanItsTarget)
{
    TempDir dir;
    const std::string other = dir.write("other", "other content");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink("other", link.c_str()), 0);
    ASSERT_TRUE(CFileUtil::WriteNewFile(link, "new", false));
    EXPECT_TRUE(IsRegular(link));
    EXPECT_EQ(TempDir::read(link), "new");
    EXPECT_EQ(TempDir::read(other), "other content");
}

struct FailureCase {
    const char* label;
    std::string relativePath;
    int error;
};

// A failed write leaves the directory as it found it, with errno telling why.
TEST(WriteNewFile, FailureLeavesNoFileAndKeepsErrno)
{
    const FailureCase cases[] = {
        {"missing directory", "missing/state", ENOENT},
        {"target is a directory", "sub", EISDIR},
        {"path ends with a separator", "sub/", EISDIR},
        {"directory is a file", "file/state", ENOTDIR},
    };
    for (const FailureCase& c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        dir.write("sub/inside", "kept");
        dir.write("file", "kept");
        const std::set<std::string> before = TempDir::entries(dir.path());
        errno = 0;
        EXPECT_FALSE(CFileUtil::WriteNewFile(dir.file(c.relativePath), "text", true)) << c.label;
        EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(c.error)) << c.label;
        EXPECT_EQ(TempDir::entries(dir.path()), before) << c.label;
        EXPECT_EQ(TempDir::entries(dir.file("sub")), std::set<std::string>{"inside"}) << c.label;
        EXPECT_EQ(TempDir::read(dir.file("file")), "kept") << c.label;
    }
    EXPECT_FALSE(CFileUtil::WriteNewFile("", "text", false));
}

// Writers are killed at spread moments while they rewrite one file with two
// large contents in turn. The file must hold one of them whole every time. A
// killed writer may leave its temporary file, under its hidden name; however
// many are killed, at most one such file is ever there, and the next write
// takes it over.
TEST(WriteNewFile, KilledWriterLeavesOldOrNewContentWhole)
{
    using Clock = std::chrono::steady_clock;
    TempDir dir;
    const std::string path = dir.file("state");
    const std::string a(1 << 20, 'A');
    const std::string b(1 << 20, 'B');
    ASSERT_TRUE(CFileUtil::WriteNewFile(path, a, false));

    constexpr int kRounds = 200;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    int sawA = 0;
    int sawB = 0;
    for (; rounds < kRounds && Clock::now() < deadline; ++rounds) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto stop = Clock::now() + std::chrono::seconds(10);
            for (int i = 0; i < 100000 && Clock::now() < stop; ++i) {
                CFileUtil::WriteNewFile(path, i % 2 == 0 ? b : a, rounds % 4 == 0);
            }
            _exit(0);
        }
        // 0 to 20 ms, so that the kill falls at different points of a write.
        usleep(static_cast<useconds_t>((rounds * 397) % 20000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended before it was killed";

        const std::string content = TempDir::read(path);
        ASSERT_TRUE(content == a || content == b)
            << "round " << rounds << ": " << content.size() << " bytes, starting with '"
            << content.substr(0, 1) << "'";
        (content == a ? sawA : sawB)++;

        std::set<std::string> leftovers = TempDir::entries(dir.path());
        leftovers.erase("state");
        ASSERT_LE(leftovers.size(), 1u) << "round " << rounds;
        for (const std::string& name : leftovers) {
            ASSERT_EQ(name, ".state.tmp");
        }
    }
    EXPECT_EQ(rounds, kRounds) << "ran out of time";
    // Both contents seen: the writers really were rewriting the file.
    EXPECT_GT(sawA, 0);
    EXPECT_GT(sawB, 0);

    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(CFileUtil::WriteNewFile(path, "later " + std::to_string(i), i % 2 == 0));
    }
    EXPECT_EQ(TempDir::read(path), "later 19");
    EXPECT_EQ(TempDir::entries(dir.path()), std::set<std::string>{"state"})
        << "a stale temporary file is taken over by the next write";
}

// Whatever stands under the temporary name is never written through: a link
// to a file elsewhere, a FIFO, a file with a second name.
TEST(WriteNewFile, NeverWritesThroughWhatStandsUnderTheTemporaryName)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("state");
    const std::string temp = dir.file(".state.tmp");
    const std::string victim = elsewhere.write("victim", "untouched");

    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    ASSERT_TRUE(CFileUtil::WriteNewFile(path, "one", false));
    EXPECT_EQ(TempDir::read(path), "one");
    EXPECT_EQ(TempDir::read(victim), "untouched");
    EXPECT_TRUE(IsRegular(victim));

    ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
    ASSERT_TRUE(CFileUtil::WriteNewFile(path, "two", true));
    EXPECT_EQ(TempDir::read(path), "two");

    ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0);
    ASSERT_TRUE(CFileUtil::WriteNewFile(path, "three", false));
    EXPECT_EQ(TempDir::read(path), "three");
    EXPECT_EQ(TempDir::read(victim), "untouched");
    EXPECT_EQ(TempDir::entries(dir.path()), std::set<std::string>{"state"});
}

}  // namespace
