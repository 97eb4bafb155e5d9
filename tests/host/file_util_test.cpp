/*
 * Checks the static file helpers against regular files, directories, FIFOs, symbolic links and
 * /proc entries: which paths count as files, how whole-file and line-wise reads apply their
 * limits, and what removal refuses. Outputs are often filled with marker content first, which
 * shows that a refused read leaves them alone and a successful one replaces them. Where the reason
 * for a failure matters, the last error code is read straight after the failing call, before
 * another call can change it.
 */
#include <ctype.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AlarmGuard.h"
#include "TempDir.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/ToolUtil.h"

using zub::CFileUtil;

namespace {

// One of each kind of path that the file operations must tell apart.
class FileKinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir.write("file", "hello");
        m_dir.write("empty", "");
        ASSERT_EQ(mkdir(m_dir.file("dir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(m_dir.file("fifo").c_str(), 0644), 0);
        // Link targets are relative and resolve against the directory that holds the link, so
        // these two reach the entries made above. The "nowhere" of the third is not created.
        ASSERT_EQ(symlink("file", m_dir.file("link-to-file").c_str()), 0);
        ASSERT_EQ(symlink("dir", m_dir.file("link-to-dir").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", m_dir.file("dangling").c_str()), 0);
    }

    TempDir m_dir;
};

struct KindCase {
    const char* name;
    bool isFile;
    uint64_t size;
};

TEST_F(FileKinds, IsFileAndGetFileSizeAcceptOnlyRegularFiles)
{
    // Links are followed: "link-to-file" has the 5 bytes of "hello", not the 4 of the link text
    // "file". An empty file has size 0, which must stay distinct from the no-size value of a
    // directory or a missing path.
    const KindCase cases[] = {
        {"file", true, 5},
        {"empty", true, 0},
        {"link-to-file", true, 5},
        {"dir", false, CFileUtil::kNoSize},
        {"fifo", false, CFileUtil::kNoSize},
        {"link-to-dir", false, CFileUtil::kNoSize},
        {"dangling", false, CFileUtil::kNoSize},
        {"missing", false, CFileUtil::kNoSize},
    };
    for (const KindCase& c : cases) {
        const std::string path = m_dir.file(c.name);
        EXPECT_EQ(CFileUtil::IsFile(path), c.isFile) << c.name;
        EXPECT_EQ(CFileUtil::GetFileSize(path), c.size) << c.name;
    }
    EXPECT_EQ(CFileUtil::kNoSize, UINT64_MAX);
}

TEST_F(FileKinds, ReadsRefuseWhatIsNotARegularFileWithoutBlocking)
{
    // Opening a FIFO for reading normally waits for a writer, and this one has none, so a read
    // that did not check the kind of file first could hang here.
    const AlarmGuard guard(10);
    for (const char* name : {"dir", "fifo", "link-to-dir", "dangling", "missing"}) {
        std::string content = "untouched";
        EXPECT_FALSE(CFileUtil::ReadFullFile(m_dir.file(name), content, 1024)) << name;
        EXPECT_EQ(content, "untouched") << name;
        std::vector<std::string> lines = {"untouched"};
        EXPECT_FALSE(CFileUtil::ReadFileLineToList(m_dir.file(name), lines, 10)) << name;
        EXPECT_EQ(lines, std::vector<std::string>{"untouched"}) << name;
    }
    std::string content;
    EXPECT_FALSE(CFileUtil::ReadFullFile(m_dir.file("missing"), content, 1024));
    EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(ENOENT));
}

TEST(ReadFullFile, LimitIsTheLargestSizeRead)
{
    TempDir dir;
    const std::string text(1000, 'x');
    const std::string path = dir.write("data", text);
    struct Case {
        uint64_t limit;
        bool ok;
    };
    // The limit is inclusive: 1000 bytes pass with 1000 and fail with 999. UINT64_MAX must work as
    // well, where computing limit + 1 would wrap to 0.
    const Case cases[] = {{1000, true}, {1001, true}, {UINT64_MAX, true}, {999, false}, {0, false}};
    for (const Case& c : cases) {
        std::string content = "untouched";
        EXPECT_EQ(CFileUtil::ReadFullFile(path, content, c.limit), c.ok) << c.limit;
        EXPECT_EQ(content, c.ok ? text : "untouched") << c.limit;
    }
}

TEST(ReadFullFile, EmptyFileFitsLimitZero)
{
    TempDir dir;
    std::string content = "untouched";
    // Zero is an ordinary limit that an empty file meets, and success replaces the marker with
    // empty content.
    EXPECT_TRUE(CFileUtil::ReadFullFile(dir.write("empty", ""), content, 0));
    EXPECT_EQ(content, "");
}

TEST(ReadFullFile, ReadsBinaryContentWhole)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 300000; ++i) {
        // The cast keeps the low 8 bits. As 7 is odd, 256 consecutive values of i give every byte
        // value once, NUL and newline among them.
        text += static_cast<char>(i * 7);
    }
    std::string content;
    ASSERT_TRUE(CFileUtil::ReadFullFile(dir.write("binary", text), content, text.size()));
    EXPECT_EQ(content, text);
}

// /proc files announce size 0: only reading to the end tells their size, and
// the limit must hold against what is read, not what stat said.
TEST(ReadFullFile, ProcFileIsReadToItsEndAndHeldToTheLimit)
{
    const std::string path = "/proc/self/status";
    ASSERT_EQ(CFileUtil::GetFileSize(path), 0u);
    std::string content;
    ASSERT_TRUE(CFileUtil::ReadFullFile(path, content, 1 << 20));
    // With position 0, rfind looks for a match only at the start of the text.
    EXPECT_EQ(content.rfind("Name:", 0), 0u);
    // The tab and the newlines pin the whole number, so process 12 does not match a line for 123.
    EXPECT_NE(content.find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);

    // The memory map is larger than the first read buffer.
    std::string maps;
    ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/smaps", maps, 64 << 20));
    EXPECT_GT(maps.size(), 8192u);
    // A final newline shows that the text was not cut in the middle of a line.
    EXPECT_EQ(maps.back(), '\n');

    std::string limited = "untouched";
    // A check of the announced size would pass, since 0 is below 16; the refusal must come from
    // counting the bytes read.
    EXPECT_FALSE(CFileUtil::ReadFullFile(path, limited, 16));
    EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(limited, "untouched");
}

struct LinesCase {
    const char* label;
    std::string content;
    uint32_t limit;
    std::vector<std::string> lines;
};

TEST(ReadFileLineToList, SplitsOnNewlinesUpToTheLimit)
{
    const std::string longLine(200000, 'l');
    // The limit counts lines, not bytes. A newline ends a line and does not start another, so
    // "a\n\nb\n\n" gives four lines and not five. The NUL case passes explicit lengths because a
    // plain literal would end at the NUL.
    const LinesCase cases[] = {
        {"final newline", "a\nb\nc\n", 100, {"a", "b", "c"}},
        {"no final newline", "a\nb\nc", 100, {"a", "b", "c"}},
        {"limit cuts", "a\nb\nc", 2, {"a", "b"}},
        {"limit equals lines", "a\nb\nc", 3, {"a", "b", "c"}},
        {"limit on final line", "a\nb\nc\n", 3, {"a", "b", "c"}},
        {"limit zero", "a\nb\n", 0, {}},
        {"empty lines kept", "a\n\nb\n\n", 100, {"a", "", "b", ""}},
        {"lone newline", "\n", 100, {""}},
        {"empty file", "", 100, {}},
        {"carriage return stays", "a\r\nb", 100, {"a\r", "b"}},
        {"nul byte", std::string("a\0b\n", 4), 100, {std::string("a\0b", 3)}},
        {"line across read chunks", longLine + "\ntail", 100, {longLine, "tail"}},
    };
    TempDir dir;
    for (const LinesCase& c : cases) {
        const std::string path = dir.write("lines", c.content);
        // Earlier entries must go in every case, also with limit zero, where the list ends up
        // empty.
        std::vector<std::string> lines = {"previous", "content"};
        ASSERT_TRUE(CFileUtil::ReadFileLineToList(path, lines, c.limit)) << c.label;
        EXPECT_EQ(lines, c.lines) << c.label;
    }
}

TEST(ReadFileLineToList, ReadsProcMemoryMap)
{
    std::vector<std::string> lines;
    ASSERT_TRUE(CFileUtil::ReadFileLineToList("/proc/self/smaps", lines, 0x20000));
    ASSERT_GT(lines.size(), 20u);
    // A mapping starts with its address in hexadecimal. The cast matters because isxdigit is
    // undefined for negative char values.
    EXPECT_TRUE(isxdigit(static_cast<unsigned char>(lines.front()[0]))) << lines.front();
    for (const std::string& line : lines) {
        ASSERT_EQ(line.find('\n'), std::string::npos);
    }

    std::vector<std::string> first;
    ASSERT_TRUE(CFileUtil::ReadFileLineToList("/proc/self/smaps", first, 3));
    EXPECT_EQ(first.size(), 3u);
}

TEST(RemoveFile, RemovesFilesOnly)
{
    TempDir dir;
    const std::string file = dir.write("file", "x");
    EXPECT_TRUE(CFileUtil::RemoveFile(file));
    EXPECT_FALSE(TempDir::exists(file));
    EXPECT_FALSE(CFileUtil::RemoveFile(file));
    EXPECT_EQ(zub::CToolUtil::GetLastErrorCode(), static_cast<uint32_t>(ENOENT));

    // An empty directory is the telling case, because the C function remove() would delete it.
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_FALSE(CFileUtil::RemoveFile(sub));
    EXPECT_TRUE(TempDir::exists(sub));
}

}  // namespace
