/*
 * Checks a file reader against real temporary files and a FIFO: where seeks land, how much one
 * read delivers, what a closed or missing file refuses and when descriptors are released. The
 * fixture writes ten digits and opens them before each of its tests, so the text read back also
 * tells the position it came from. Reads whose content matters go through one helper that folds
 * success, byte count and data into a single string to compare.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "AlarmGuard.h"
#include "TempDir.h"
#include "zubUtil/FileCom.h"
#include "zubUtil/FileInfo.h"

using zub::CFileCom;

namespace {

// The count includes the "." and ".." entries and the descriptor that opendir holds itself, so it
// means something only as a difference between two calls. It is -1 when the directory cannot be
// opened.
int OpenDescriptors()
{
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        ++count;
    }
    closedir(d);
    return count;
}

std::string ReadSome(CFileCom& file, uint32_t count)
{
    std::string buffer(count, '\0');
    // Starts at a value that no read here can deliver, so a count left unset would not pass for a
    // short read.
    uint32_t got = UINT32_MAX;
    if (!file.read(&buffer[0], count, &got)) {
        // None of the test files holds this text, so a failed read differs from the empty string
        // that the end of the file gives.
        return "<read failed>";
    }
    buffer.resize(got);
    return buffer;
}

class FileComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.write("digits", "0123456789");
        ASSERT_TRUE(m_file.open(zub::FILECOM_OPEN_READ));
    }

    // Must stay declared before m_file, whose initializer asks it for the path. The file itself
    // appears later, in SetUp, just before the open.
    TempDir m_dir;
    std::string m_path;
    CFileCom m_file{m_dir.file("digits")};
};

struct SeekCase {
    int64_t offset;
    zub::FileComSeekFlag origin;
    bool ok;
    const char* rest;  // what a read from the new position gives
};

TEST_F(FileComTest, SeekRefusesPositionsBeforeTheStart)
{
    // The file has 10 bytes and each case starts at position 3. From the end, -10 lands on 0 and
    // is accepted, while -11 would be -1 and is refused. Five past the end is accepted and leaves
    // nothing to read. From the current position, -3 reaches 0 and -4 is one too far.
    const SeekCase cases[] = {
        {-10, zub::FILECOM_SEEK_END, true, "0123456789"},
        {-11, zub::FILECOM_SEEK_END, false, "3456789"},
        {-3, zub::FILECOM_SEEK_END, true, "789"},
        {0, zub::FILECOM_SEEK_END, true, ""},
        {5, zub::FILECOM_SEEK_END, true, ""},
        {INT64_MIN, zub::FILECOM_SEEK_END, false, "3456789"},
        {0, zub::FILECOM_SEEK_BEGIN, true, "0123456789"},
        {4, zub::FILECOM_SEEK_BEGIN, true, "456789"},
        {-1, zub::FILECOM_SEEK_BEGIN, false, "3456789"},
        {0, zub::FILECOM_SEEK_CURRENT, true, "3456789"},
        {-3, zub::FILECOM_SEEK_CURRENT, true, "0123456789"},
        {-4, zub::FILECOM_SEEK_CURRENT, false, "3456789"},
        {2, zub::FILECOM_SEEK_CURRENT, true, "56789"},
    };
    for (const SeekCase& c : cases) {
        // From position 3; a refused seek leaves the position there.
        ASSERT_TRUE(m_file.seek(3, zub::FILECOM_SEEK_BEGIN));
        EXPECT_EQ(m_file.seek(c.offset, c.origin), c.ok) << c.offset << " from " << c.origin;
        EXPECT_EQ(ReadSome(m_file, 100), c.rest) << c.offset << " from " << c.origin;
    }
    // Offset 0 is acceptable from all three origins above, so the refusal can come only from the
    // origin value.
    EXPECT_FALSE(m_file.seek(0, static_cast<zub::FileComSeekFlag>(3)));
}

TEST_F(FileComTest, ReadIsOneCallThatMayDeliverLess)
{
    // Position 6: two bytes give "67", the next read finds only "89", and at the end a read still
    // succeeds with a count of 0.
    ASSERT_TRUE(m_file.seek(-4, zub::FILECOM_SEEK_END));
    EXPECT_EQ(ReadSome(m_file, 2), "67");
    EXPECT_EQ(ReadSome(m_file, 100), "89");
    EXPECT_EQ(ReadSome(m_file, 100), "");
    uint32_t got = 99;
    EXPECT_TRUE(m_file.read(nullptr, 0, &got));
    EXPECT_EQ(got, 0u);
}

TEST_F(FileComTest, ClosedFileRefusesSeekAndRead)
{
    m_file.close();
    EXPECT_FALSE(m_file.seek(0, zub::FILECOM_SEEK_BEGIN));
    char buffer[4];
    uint32_t got = 99;
    EXPECT_FALSE(m_file.read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    // And it opens again.
    ASSERT_TRUE(m_file.open(zub::FILECOM_OPEN_READ));
    EXPECT_EQ(ReadSome(m_file, 3), "012");
}

TEST(FileCom, OpenFailsForMissingFileAndUnknownMode)
{
    TempDir dir;
    CFileCom missing(dir.file("missing"));
    EXPECT_FALSE(missing.open(zub::FILECOM_OPEN_READ));
    CFileCom present(dir.write("present", "x"));
    // The file exists, so it is the mode that makes this open fail.
    EXPECT_FALSE(present.open(static_cast<zub::FileComOpenFlag>(0)));
}

TEST(FileCom, ReopenAndDestructorReleaseTheDescriptor)
{
    TempDir dir;
    const std::string path = dir.write("file", "abc");
    const int before = OpenDescriptors();
    {
        CFileCom file(path);
        ASSERT_TRUE(file.open(zub::FILECOM_OPEN_READ));
        ASSERT_TRUE(file.open(zub::FILECOM_OPEN_READ));
        // The second open came without a close, so it has to release the first descriptor;
        // otherwise the count would be before + 2.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        // The second open starts at the beginning again.
        EXPECT_EQ(ReadSome(file, 10), "abc");
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A FIFO with a writer that stays open: one read returns what is there
// instead of waiting for more.
TEST(FileCom, ReadReturnsWhatAFifoHolds)
{
    const AlarmGuard guard(10);
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    CFileCom unconnected(path);
    // No writer: the open does not wait for one, and the read finds the end.
    ASSERT_TRUE(unconnected.open(zub::FILECOM_OPEN_READ));
    EXPECT_EQ(ReadSome(unconnected, 10), "");

    // On Linux, opening a FIFO for reading and writing does not wait for a peer. Holding it open
    // keeps a writer present, so the read below cannot take an end of file as its reason to stop.
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    CFileCom file(path);
    ASSERT_TRUE(file.open(zub::FILECOM_OPEN_READ));
    ASSERT_EQ(write(writer, "abc", 3), 3);
    EXPECT_EQ(ReadSome(file, 100), "abc");
    close(writer);
}

struct NameCase {
    const char* path;
    const char* name;
};

TEST(FileInfo, FileNameIsTheLastComponent)
{
    // The name is what follows the last slash: all of "smaps", nothing for "a/b/". A leading dot
    // belongs to the name.
    const NameCase cases[] = {
        {"/proc/1/smaps", "smaps"},
        {"smaps", "smaps"},
        {"/a", "a"},
        {"a//b", "b"},
        {"./x.log", "x.log"},
        {".hidden", ".hidden"},
        {"dir/.hidden", ".hidden"},
        {"/core.1234", "core.1234"},
        {"a/b/", ""},
        {"/", ""},
        {"", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(zub::CFileInfo(c.path).fileName(), c.name) << c.path;
    }
}

}  // namespace
