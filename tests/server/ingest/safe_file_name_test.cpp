/*
 * Checks how a name sent with an upload becomes a plain file name, and how files are then stored
 * under such names. The name cases run as one parameterized test over a table, where the same
 * general properties are checked for each row besides its exact result. The store tests work on a
 * real temporary directory: the store has to be opened before Save works, and what counts is what
 * then lies on the disk, read back past the store.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "FileStore.h"
#include "SafeFileName.h"
#include "TempDir.h"

namespace {

struct NameCase {
    const char* label;
    // A std::string rather than a C string, so that a row can hold a NUL byte in the middle.
    std::string given;
    std::string expected;
};

// Test names and failure messages show the case's label.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.label;
}

// Only what follows the last slash or backslash counts, so "dir/" leaves nothing and gives
// "unnamed", as do names made of dots alone. Replacement works byte by byte: a two-byte UTF-8
// letter gives two underscores. The control character literal is split because \x01 would
// otherwise take the following c as a hex digit, and the NUL row passes its length because the
// constructor would stop at the NUL.
const NameCase kNameCases[] = {
    {"plain", "core.1234", "core.1234"},
    {"upload name", "demo-agent_b1700000000_gabc123_core.77",
     "demo-agent_b1700000000_gabc123_core.77"},
    {"parent directories", "../../x", "x"},
    {"backslash directories", "..\\..\\x", "x"},
    {"absolute path", "/etc/passwd", "passwd"},
    {"trailing slash", "dir/", "unnamed"},
    {"dot dot", "..", "unnamed"},
    {"dot", ".", "unnamed"},
    {"empty", "", "unnamed"},
    {"leading dots", "...hidden", "hidden"},
    {"dot run inside", "a..b...c", "a.b.c"},
    {"control characters",
     "a\nb\x01"
     "c\x7f",
     "a_b_c_"},
    {"NUL byte", std::string("a\0b", 3), "a_b"},
    {"blanks", "name with space", "name_with_space"},
    {"non-ASCII bytes", "\xc3\xbcn\xc3\xaf", "__n__"},
    {"shell characters", "$(rm -rf ~);`x`|y", "__rm_-rf_____x__y"},
    {"long", std::string(300, 'a'), std::string(ingest::kMaxSafeNameLength, 'a')},
};

class SafeFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFileNameTest, MakesTheExpectedName)
{
    const NameCase& c = GetParam();
    const std::string safe = ingest::SafeFileName(c.given);
    EXPECT_EQ(safe, c.expected);
    // From here on the checks don't depend on the row's expected text: they are what a name must
    // satisfy to stay inside one directory.
    EXPECT_LE(safe.size(), ingest::kMaxSafeNameLength);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find(".."), std::string::npos);
    EXPECT_NE(safe.front(), '.');
}

INSTANTIATE_TEST_SUITE_P(Names, SafeFileNameTest, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& caseInfo) {
                             std::string name;
                             for (const char c : std::string(caseInfo.param.label)) {
                                 // GoogleTest takes only letters, digits and underscores here, so
                                 // "non-ASCII bytes" becomes "non_ASCII_bytes". Labels must still
                                 // differ after this. The cast is needed because isalnum is
                                 // undefined for negative char values.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(NumberedFileNameTest, AddsACounterWithinTheLengthBound)
{
    EXPECT_EQ(ingest::NumberedFileName("smaps", 0), "smaps");
    EXPECT_EQ(ingest::NumberedFileName("smaps", 1), "smaps-1");
    EXPECT_EQ(ingest::NumberedFileName("smaps", 42), "smaps-42");
    const std::string longName(ingest::kMaxSafeNameLength, 'a');
    // The suffix "-12" takes three characters, so the base is cut by three and the result is
    // exactly as long as the bound.
    EXPECT_EQ(ingest::NumberedFileName(longName, 12),
              std::string(ingest::kMaxSafeNameLength - 3, 'a') + "-12");
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_store.Open(m_dir.file("files"), error)) << error;
    }

    std::string Save(const std::string& name, const std::string& content)
    {
        std::string path;
        std::string error;
        // EXPECT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(m_store.Save(name, content, path, error)) << error;
        return path;
    }

    // Declared before the store, so the directory is destroyed after it.
    TempDir m_dir;
    ingest::FileStore m_store;
};

TEST_F(FileStoreTest, RepeatedNamesGetACounterAndNothingIsOverwritten)
{
    const std::string first = Save("smaps", "one");
    const std::string second = Save("smaps", "two");
    // Cleans to "smaps" as well, so it shares the counter with the two before it.
    const std::string third = Save("../smaps", "three");

    EXPECT_EQ(first, m_dir.file("files/smaps"));
    EXPECT_EQ(second, m_dir.file("files/smaps-1"));
    EXPECT_EQ(third, m_dir.file("files/smaps-2"));
    EXPECT_EQ(TempDir::read(first), "one");
    EXPECT_EQ(TempDir::read(second), "two");
    EXPECT_EQ(TempDir::read(third), "three");
}

TEST_F(FileStoreTest, ContentIsKeptByteForByteAndPrivate)
{
    std::string content;
    for (int i = 0; i < 70000; ++i) {
        // 31 is odd, so each run of 256 bytes holds every byte value once, NUL and newline
        // included.
        content.push_back(static_cast<char>(i * 31 % 256));
    }
    const std::string path = Save("core.1", content);
    EXPECT_EQ(TempDir::read(path), content);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits: only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileStoreTest, NeverFollowsASymbolicLinkInTheDirectory)
{
    const std::string outside = m_dir.write("outside", "precious");
    // Takes the name "x" in the store's directory, so Save has to treat the link as a name in use
    // and go on to "x-1".
    ASSERT_EQ(::symlink(outside.c_str(), m_dir.file("files/x").c_str()), 0);

    const std::string path = Save("x", "attacker");

    EXPECT_EQ(path, m_dir.file("files/x-1"));
    EXPECT_EQ(TempDir::read(outside), "precious");
    EXPECT_EQ(TempDir::read(path), "attacker");
}

TEST_F(FileStoreTest, RemoveTakesBackASavedFile)
{
    const std::string path = Save("smaps", "data");
    m_store.Remove(path);
    EXPECT_FALSE(TempDir::exists(path));
}

TEST(FileStoreOpenTest, RefusesASymbolicLinkAsItsDirectory)
{
    TempDir dir;
    // The link's target is a usable directory, so the link itself is the one reason left to
    // refuse.
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("files").c_str()), 0);
    ingest::FileStore store;
    std::string error;
    EXPECT_FALSE(store.Open(dir.file("files"), error));
    EXPECT_NE(error.find("files"), std::string::npos);
    std::string path;
    // A store whose Open failed refuses to save.
    EXPECT_FALSE(store.Save("x", "y", path, error));
}

}  // namespace
