/*
 * Checks how paths are made absolute and normalized, and that the last error code belongs to the
 * calling thread. The two path steps are separate: GetAbsolutePath puts the current directory in
 * front of a relative path and leaves its dots alone, while NormalizePath resolves dots and
 * repeated separators in the text. The tests that depend on the current directory share a fixture,
 * because that directory is state of the whole process.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "zubUtil/ToolUtil.h"

using zub::CToolUtil;

namespace {

// NormalizePath edits its argument in place; taking the path by value gives it a copy to change.
std::string Normalized(std::string path)
{
    CToolUtil::NormalizePath(path);
    return path;
}

std::string CurrentDir()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

struct NormalizeCase {
    const char* path;
    const char* normalized;
};

TEST(NormalizePath, ResolvesLexically)
{
    // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
    // stays: "../b". At the root such a ".." is dropped instead. A path that cancels out becomes
    // ".", but an empty one stays empty.
    const NormalizeCase cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a"},
        {"/a/b/", "/a/b"},
        {"/a/b//", "/a/b"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/../..", "/"},
        {"/a/../../b/./c/..", "/b"},
        {"/opt/app//MonitorSelfKill.log", "/opt/app/MonitorSelfKill.log"},
        {"/opt/app/./MonitorSelfKill.log", "/opt/app/MonitorSelfKill.log"},
        {"/opt/app/sub/../MonitorSelfKill.log", "/opt/app/MonitorSelfKill.log"},
        // Names that only look like "." or "..".
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/.c", "/a/..b/.c"},
        // Relative paths keep what they climb above their start.
        {"a/b/../c", "a/c"},
        {"./a", "a"},
        {"a/", "a"},
        {"a/..", "."},
        {".", "."},
        {"./", "."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"../..", "../.."},
        {"", ""},
    };
    for (const NormalizeCase& c : cases) {
        const std::string once = Normalized(c.path);
        EXPECT_EQ(once, c.normalized) << '"' << c.path << '"';
        // Normalizing a normalized path must change nothing.
        EXPECT_EQ(Normalized(once), once) << '"' << c.path << '"';
    }
}

// Runs each test in a fresh current directory and restores the old one.
class AbsolutePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = CurrentDir();
        ASSERT_FALSE(m_previous.empty());
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        // Read back from the system, since getcwd resolves symbolic links and may differ from the
        // path given to chdir.
        m_cwd = CurrentDir();
        ASSERT_FALSE(m_cwd.empty());
    }
    // Runs before m_dir is destroyed, so the process has left the directory by then.
    void TearDown() override { ASSERT_EQ(chdir(m_previous.c_str()), 0); }

    TempDir m_dir;
    std::string m_previous;
    std::string m_cwd;
};

TEST_F(AbsolutePath, RelativePathsStartAtTheCurrentDirectory)
{
    EXPECT_EQ(CToolUtil::GetAbsolutePath("x"), m_cwd + "/x");
    EXPECT_EQ(CToolUtil::GetAbsolutePath("./x"), m_cwd + "/./x");
    EXPECT_EQ(Normalized(CToolUtil::GetAbsolutePath("./x")), m_cwd + "/x");
    EXPECT_EQ(CToolUtil::GetAbsolutePath(""), m_cwd);
    // With "/tmp/t" as current directory the parent is "/tmp", and "../y" must become "/tmp/y".
    const std::string parent = m_cwd.substr(0, m_cwd.rfind('/'));
    EXPECT_EQ(Normalized(CToolUtil::GetAbsolutePath("../y")), parent + "/y");
}

TEST_F(AbsolutePath, AbsolutePathsStayAsGiven)
{
    EXPECT_EQ(CToolUtil::GetAbsolutePath("/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(CToolUtil::GetAbsolutePath("/a/../b//"), "/a/../b//");
    EXPECT_EQ(CToolUtil::GetAbsolutePath("/"), "/");
}

TEST_F(AbsolutePath, RootAsCurrentDirectoryAddsNoSecondSeparator)
{
    // The root already ends with a separator, so plain joining would give "//x".
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(CToolUtil::GetAbsolutePath("x"), "/x");
    EXPECT_EQ(CToolUtil::GetAbsolutePath(""), "/");
}

TEST_F(AbsolutePath, RemovedCurrentDirectoryLeavesThePathRelative)
{
    const std::string gone = m_dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // The process now stands in a directory without a name, so getcwd fails and there is nothing
    // to put in front.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(CToolUtil::GetAbsolutePath("x"), "x");
    EXPECT_EQ(CToolUtil::GetAbsolutePath("/abs"), "/abs");
}

TEST(LastErrorCode, IsTheCallingThreadsErrno)
{
    errno = ENOENT;
    uint32_t other = 0;
    std::thread thread([&other] {
        errno = EACCES;
        other = CToolUtil::GetLastErrorCode();
    });
    // The join makes the thread's write to other visible here. Its EACCES must not have replaced
    // this thread's ENOENT.
    thread.join();
    EXPECT_EQ(other, static_cast<uint32_t>(EACCES));
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(ENOENT));
}

}  // namespace
