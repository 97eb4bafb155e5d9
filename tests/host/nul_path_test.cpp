/*
 * Checks that file and directory operations refuse a path with a NUL byte inside instead of acting
 * on the part before it. A table wraps each operation as a function that returns true on success,
 * and one loop runs them all against the same file and directory. After each case the loop looks
 * for both the EINVAL error and untouched contents, so an operation that fails but still does
 * damage is caught too.
 */
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "zubUtil/DirUtil.h"
#include "zubUtil/FileCom.h"
#include "zubUtil/FileUtil.h"

namespace {

// A path whose text goes on past a NUL byte: the system would see only the
// part before it, an existing file or directory here.
std::string WithNul(const std::string& prefix, const std::string& rest = "/../other")
{
    // The NUL is added as a counted string because a "\0" literal would be read as a C string and
    // add nothing.
    return prefix + std::string(1, '\0') + rest;
}

struct NulCase {
    const char* name;
    // Runs the operation on a path that reads as target up to its NUL byte;
    // true when it reported success.
    std::function<bool(const std::string& file, const std::string& dir)> op;
};

class NulPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This file and the directory beside it really exist, so an operation that stops at the
        // NUL would find a target and succeed.
        m_file = m_dir.write("victim", "precious");
        m_subdir = m_dir.file("sub");
        m_dir.write("sub/inside", "kept");
    }

    TempDir m_dir;
    std::string m_file;
    std::string m_subdir;
};

TEST_F(NulPath, NamesNoFileForAnyOperation)
{
    const std::vector<NulCase> cases = {
        {"IsFile", [](const std::string& f,
                      const std::string&) { return zub::CFileUtil::IsFile(WithNul(f)); }},
        {"GetFileSize",
         [](const std::string& f, const std::string&) {
             // This call reports failure through a special size, turned here into the
             // true-on-success form of the table.
             return zub::CFileUtil::GetFileSize(WithNul(f)) != zub::CFileUtil::kNoSize;
         }},
        {"ReadFullFile",
         [](const std::string& f, const std::string&) {
             std::string content;
             return zub::CFileUtil::ReadFullFile(WithNul(f), content, 1024);
         }},
        {"ReadFileLineToList",
         [](const std::string& f, const std::string&) {
             std::vector<std::string> lines;
             return zub::CFileUtil::ReadFileLineToList(WithNul(f), lines, 10);
         }},
        {"WriteNewFile",
         [](const std::string& f, const std::string&) {
             // The part before the NUL names a file that does not exist yet, so a cut-off path
             // would leave a new file behind, which is looked for after the loop.
             return zub::CFileUtil::WriteNewFile(WithNul(f + ".made", "/x"), "made", true);
         }},
        {"RemoveFile", [](const std::string& f,
                          const std::string&) { return zub::CFileUtil::RemoveFile(WithNul(f)); }},
        {"CFileCom::open",
         [](const std::string& f, const std::string&) {
             zub::CFileCom file(WithNul(f));
             return file.open(zub::FILECOM_OPEN_READ);
         }},
        {"IsDir",
         [](const std::string&, const std::string& d) { return zub::CDirUtil::IsDir(WithNul(d)); }},
        {"MakeDirPath",
         [](const std::string&, const std::string& d) {
             return zub::CDirUtil::MakeDirPath(WithNul(d + "/new"));
         }},
        {"RemoveAllDirFile",
         [](const std::string&, const std::string& d) {
             return zub::CDirUtil::RemoveAllDirFile(WithNul(d));
         }},
    };
    for (const NulCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that EINVAL left by the previous case can't pass for this one. It is also
        // checked before the file reads below, which may change it.
        errno = 0;
        EXPECT_FALSE(c.op(m_file, m_subdir));
        EXPECT_EQ(errno, EINVAL);
        // Checked in each round, so the trace names the operation that did the damage; the
        // removing ones would otherwise spoil the later cases.
        EXPECT_EQ(TempDir::read(m_file), "precious");
        EXPECT_EQ(TempDir::read(m_subdir + "/inside"), "kept");
        EXPECT_FALSE(TempDir::exists(m_subdir + "/new"));
    }
    EXPECT_FALSE(TempDir::exists(m_file + ".made")) << "the write made no file";
    // Shows that the refusals come from the NUL byte and not from a missing file.
    EXPECT_TRUE(zub::CFileUtil::IsFile(m_file)) << "the same path without the NUL works";
}

}  // namespace
