/*
 * Tests the directory helpers of CDirUtil on real files in temporary directories: telling
 * directories from other entries, creating whole paths, and emptying a directory without
 * descending into it. Each test builds its own tree, so none relies on another. Failure cases also
 * check the stored error code and that existing files are left intact.
 */
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "zubUtil/DirUtil.h"
#include "zubUtil/ToolUtil.h"

using zub::CDirUtil;

namespace {

TEST(DirUtil, IsDirFollowsLinksAndRefusesTheRest)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    dir.write("file", "x");
    // A relative link target is resolved from the directory that holds the link, so "dir" means
    // the directory beside it.
    ASSERT_EQ(symlink("dir", dir.file("link-to-dir").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool isDir;
    };
    const Case cases[] = {
        {"dir", true}, {"link-to-dir", true}, {"file", false}, {"fifo", false}, {"missing", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(CDirUtil::IsDir(dir.file(c.name)), c.isDir) << c.name;
    }
}

TEST(DirUtil, MakeDirPathCreatesParents)
{
    TempDir dir;
    // Fixes the mask so that the mode checked below does not depend on the caller's shell; a mask
    // of 077 would give 0700. The mask belongs to the whole process, hence the old one is put
    // back.
    const mode_t mask = umask(022);
    const std::string deep = dir.file("a/b/c");
    EXPECT_TRUE(CDirUtil::MakeDirPath(deep));
    EXPECT_TRUE(CDirUtil::IsDir(deep));
    struct stat st;
    // Looks at a parent created on the way, not at the last directory, to show that both get usual
    // permissions.
    ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    umask(mask);

    // Already there, and spelt with doubled and trailing separators.
    EXPECT_TRUE(CDirUtil::MakeDirPath(deep));
    EXPECT_TRUE(CDirUtil::MakeDirPath(dir.path() + "//x//y/"));
    EXPECT_TRUE(CDirUtil::IsDir(dir.file("x/y")));
    EXPECT_TRUE(CDirUtil::MakeDirPath("/"));
}

TEST(DirUtil, MakeDirPathFailsThroughAFile)
{
    TempDir dir;
    const std::string file = dir.write("file", "content");
    EXPECT_FALSE(CDirUtil::MakeDirPath(file + "/sub"));
    // Read directly after the failing call, before the next call can replace the code.
    EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(ENOTDIR));
    // An existing path is accepted only if it is a directory; a plain file in its place is a
    // failure and keeps its content.
    EXPECT_FALSE(CDirUtil::MakeDirPath(file));
    EXPECT_EQ(TempDir::read(file), "content");
    EXPECT_FALSE(CDirUtil::MakeDirPath(""));
}

TEST(DirUtil, RemoveAllDirFileKeepsDirectoriesAndLinkTargets)
{
    // A separate directory for link targets, so that a removal that follows links would show up as
    // a lost file here.
    TempDir outside;
    const std::string target = outside.write("target", "keep me");
    outside.write("targetdir/inner", "keep me too");

    TempDir dir;
    dir.write("a", "1");
    dir.write(".hidden", "2");
    dir.write("sub/inner", "3");
    ASSERT_EQ(mkdir(dir.file("empty-sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), dir.file("link-to-file").c_str()), 0);
    // The link itself must go while the directory it points to keeps its content; treating it as a
    // directory would either spare it or empty the target.
    ASSERT_EQ(symlink(outside.file("targetdir").c_str(), dir.file("link-to-dir").c_str()), 0);
    // A link without a target must be removed too, although following it finds nothing.
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);

    EXPECT_TRUE(CDirUtil::RemoveAllDirFile(dir.path()));
    // Only real directories remain, whether empty or not; hidden files, the fifo and all three
    // links are gone.
    EXPECT_EQ(TempDir::entries(dir.path()), (std::set<std::string>{"empty-sub", "sub"}));
    EXPECT_EQ(TempDir::read(dir.file("sub/inner")), "3");
    EXPECT_EQ(TempDir::read(target), "keep me");
    EXPECT_EQ(TempDir::read(outside.file("targetdir/inner")), "keep me too");

    // Nothing left to remove is no failure.
    EXPECT_TRUE(CDirUtil::RemoveAllDirFile(dir.path()));
}

TEST(DirUtil, RemoveAllDirFileNeedsADirectory)
{
    TempDir dir;
    const std::string file = dir.write("file", "x");
    // A path to a plain file is refused, not deleted as if it were the content to remove.
    EXPECT_FALSE(CDirUtil::RemoveAllDirFile(file));
    EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(ENOTDIR));
    EXPECT_TRUE(TempDir::exists(file));
    EXPECT_FALSE(CDirUtil::RemoveAllDirFile(dir.file("missing")));
}

}  // namespace
