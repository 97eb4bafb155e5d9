/*
 * These tests check the reading of a log file's tail and the sending of today's tail as an error
 * report. ReadFileFromTail() is checked first with small tables, then with a huge sparse file and
 * with system files that deliver less than they claim. SendLastLog() is then followed from the
 * weekday's file through Base64 to the posted record and the one-hour repeat gate. The program's
 * global allocation functions are replaced so that a test can reset a counter, make a call and see
 * the largest block requested. The fake's clock and weekday decide which file is read and whether
 * a repeat is suppressed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FlatRecord.h"
#include "ReportError.h"

// Every allocation of this test program goes through here, so a test can see
// the largest block the library asked for. Kept out of line so that the
// compiler does not pair an inlined free with a new it cannot see.
namespace {
// It is atomic because any thread may allocate, and its constant initialisation makes it usable by
// allocations that run before main().
std::atomic<size_t> g_largestAllocation{0};
}  // namespace

// A replacement must be in the global namespace, which is why the unnamed one is closed above. The
// default array form forwards here, so those allocations are counted as well.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    size_t seen = g_largestAllocation.load();
    // A failed exchange reloads "seen", so the loop ends once another thread has stored a larger
    // size: with size 100 and seen 40, a concurrent 200 makes the condition false.
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
    }
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a valid pointer even for size 0.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void* block) noexcept
{
    std::free(block);
}

// Compilers may call the sized form, so it is replaced too and every block obtained from malloc()
// goes back to free().
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

constexpr const char* kRepeatLog = "do not report repeat error in 1h : ";
constexpr int64_t kBase = 1700000000;

class LastLogTest : public ContractTest {
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().clientVersion = {true, "3.2.1"};
        Fake().machineUuid = {true, "machine-uuid"};
        // The clock is set before the gate so that the entry is stamped with kBase. The
        // placeholder text gives each test the same starting gate, whatever ran before, and the
        // recordings are cleared last to hide this preparation.
        Fake().SetNow(kBase);
        SetReportError("\x7f gate holds nothing a test sends");
        Fake().ClearRecordings();
    }

    // The weekday is the file's extension: 2 gives data/data.2.
    std::string WriteLog(int weekday, const std::string& content) const
    {
        return dir().write("data/data." + std::to_string(weekday), content);
    }
};

struct TailCase {
    const char* name;
    std::string content;
    long n;
    std::string expected;
};

// The last n bytes are taken and everything up to and including their first newline is dropped;
// without a newline they are kept whole. The 7 bytes "b\ncccc\n" give "cccc\n". A file shorter
// than n gives nothing at all: 18 bytes with n = 18 work, with n = 19 they do not. The explicit
// string lengths keep the NUL byte in the data.
const TailCase kTailCases[] = {
    {"file of exactly n bytes drops its complete first line", "first\nsecond\nthird", 18,
     "second\nthird"},
    {"file one byte shorter than n", "first\nsecond\nthird", 19, ""},
    {"tail starting inside a line", "aaaa\nbbbb\ncccc\n", 7, "cccc\n"},
    {"tail without newline is whole", "first line\nabcdef", 4, "cdef"},
    {"only newline is the last byte", "first line\nabc\n", 4, ""},
    {"tail starting with a newline drops only that byte", "abc\ndef", 4, "def"},
    {"carriage return is an ordinary byte", "one\r\ntwo\r\n", 7, "two\r\n"},
    {"bytes kept as they are", std::string("x\n\0\xff\x01z", 6), 6, std::string("\0\xff\x01z", 4)},
    {"n = 1 on a newline", "ab\n", 1, ""},
    {"n = 1 on a byte", "a\nb", 1, "b"},
    {"n = 0", "abc\ndef", 0, ""},
    {"negative n", "abc\ndef", -1, ""},
    {"most negative n", "abc\ndef", LONG_MIN, ""},
    {"empty file", "", 1, ""},
};

TEST_F(LastLogTest, TailReadTable)
{
    for (const TailCase& c : kTailCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir().write("tail.log", c.content);
        EXPECT_EQ(CReportError::ReadFileFromTail(path, c.n), c.expected);
    }
}

TEST_F(LastLogTest, TailReadOfWhatIsNoRegularFile)
{
    EXPECT_EQ(CReportError::ReadFileFromTail(dir().file("missing.log"), 4), "");
    EXPECT_EQ(CReportError::ReadFileFromTail(appDir(), 1), "");
    EXPECT_EQ(CReportError::ReadFileFromTail("", 1), "");
}

// A sparse file far larger than 2^31 bytes: every seek from its end succeeds,
// so only the range check keeps an impossible n from sizing the buffer.
TEST_F(LastLogTest, CountsBeyondTheReadRangeGiveEmptyWithoutAllocating)
{
    const std::string path = WriteLog(Fake().dayOfWeek, "");
    // The size exceeds 2^32 + 1, so that count lies within the file. Cut to 32 bits it would
    // become 1 and return "d" instead of nothing.
    const std::uintmax_t size = (std::uintmax_t{1} << 32) + 16;
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) {
        GTEST_SKIP() << "no sparse file of " << size << " bytes here: " << error.message();
    }
    {
        // Opening for both reading and writing keeps the file's size, where writing alone would
        // truncate it. The block closes the stream, so the four bytes are on file before the first
        // read.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size - 4));
        file.write("\nend", 4);
        ASSERT_TRUE(file.good());
    }

    constexpr long kMegabyte = 1 << 20;
    g_largestAllocation = 0;
    EXPECT_EQ(CReportError::ReadFileFromTail(path, kMegabyte), "end");
    // This also proves that the counter sees the library's buffer; otherwise the upper bounds
    // below could pass without measuring anything.
    EXPECT_GE(g_largestAllocation.load(), static_cast<size_t>(kMegabyte))
        << "the buffer is sized to n up front";

    const long kTwoTo31 = long{1} << 31;
    for (const long n : {kTwoTo31, kTwoTo31 + 1, (long{1} << 32) + 1, LONG_MAX}) {
        SCOPED_TRACE(n);
        g_largestAllocation = 0;
        EXPECT_EQ(CReportError::ReadFileFromTail(path, n), "");
        EXPECT_LT(g_largestAllocation.load(), static_cast<size_t>(kMegabyte));
        // The counter is reset again so that the sender is measured by itself. It reads the same
        // file, since the log was written for the fake's current weekday.
        g_largestAllocation = 0;
        EXPECT_FALSE(CReportError::SendLastLog(n));
        EXPECT_LT(g_largestAllocation.load(), static_cast<size_t>(kMegabyte));
    }
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
}

// A short read cannot be staged with an ordinary file: after a successful
// seek, one read of a regular file delivers every byte up to its end. sysfs
// attribute files can: they report a size of one page and deliver only their
// text, so a read from "size - n" returns fewer bytes than asked.
TEST_F(LastLogTest, ShortReadIsShrunkBeforeTheFirstLineIsDropped)
{
    std::string path;
    std::string content;
    long reported = 0;
    for (const char* candidate : {"/sys/class/net/lo/uevent", "/sys/devices/virtual/net/lo/uevent",
                                  "/sys/devices/system/cpu/cpu0/uevent"}) {
        struct stat st;
        if (::stat(candidate, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        std::string text = TempDir::read(candidate);
        const size_t newline = text.find('\n');
        // The file needs text after its first newline, or the expected tail would be empty and
        // prove little. The margin of 3 keeps the second request, reported - 3, above the real
        // length too.
        if (newline == std::string::npos || newline + 1 >= text.size() ||
            static_cast<size_t>(st.st_size) <= text.size() + 3) {
            continue;
        }
        path = candidate;
        content = text;
        reported = static_cast<long>(st.st_size);
        break;
    }
    if (path.empty()) {
        GTEST_SKIP() << "no file here reports more bytes than it delivers";
    }
    SCOPED_TRACE(path + " holds " + std::to_string(content.size()) + " of " +
                 std::to_string(reported) + " bytes");

    // From position 0: every byte delivered, first line dropped.
    EXPECT_EQ(CReportError::ReadFileFromTail(path, reported),
              content.substr(content.find('\n') + 1));
    // From position 3: the line cut there is dropped.
    const std::string fromThree = content.substr(3);
    // A buffer left at the requested size would end in padding bytes and fail the comparison. If
    // no newline follows position 3, npos + 1 wraps to 0 and the whole rest is expected, as for
    // any tail without a newline.
    EXPECT_EQ(CReportError::ReadFileFromTail(path, reported - 3),
              fromThree.substr(fromThree.find('\n') + 1));
}

TEST_F(LastLogTest, PostsTodaysTailAsErrorNumberTwo)
{
    WriteLog(2, "line one\nline two\nline three\n");
    Fake().dayOfWeek = 2;

    // The file has 29 bytes, so 24 start at "one\n"; that partial line goes and the last two lines
    // are encoded.
    ASSERT_TRUE(CReportError::SendLastLog(24));
    EXPECT_EQ(PostedRecord(), R"({"type":"err_log","vm_id":"","app_name":"vexil-agent",)"
                              R"("identity_ip":"10.20.30.40","error_no":2,"app_version":"3.2.1",)"
                              R"("logdata":"bGluZSB0d28KbGluZSB0aHJlZQo=","uuid":"machine-uuid"})");
    EXPECT_EQ(Fake().CountOf("GetCurrentDataTime"), 1u);
    EXPECT_EQ(Fake().CallsTo("HttpPost")[0].args[2], "30000");
    EXPECT_FALSE(IsReportError("bGluZSB0d28KbGluZSB0aHJlZQo=")) << "the gate holds the Base64 text";
}

TEST_F(LastLogTest, WeekdayNumberNamesTheFile)
{
    const struct {
        int weekday;
        std::string content;
        std::string base64;
    } cases[] = {
        {0, "cut\nthe tail\n", "dGhlIHRhaWwK"},
        {6, "cut\nsame tail", "c2FtZSB0YWls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weekday);
        // Only the current weekday's file is left, so reading under a wrong number finds nothing.
        // The two numbers are the ends of the range 0 to 6.
        std::filesystem::remove_all(dir().file("data"));
        WriteLog(c.weekday, c.content);
        Fake().dayOfWeek = c.weekday;
        Fake().ClearRecordings();

        // Both contents are 13 bytes long, so the whole file is read and "cut\n" dropped. The
        // tails differ, which keeps the gate from suppressing the second send.
        ASSERT_TRUE(CReportError::SendLastLog(13));
        EXPECT_EQ(StringMember(ParseFlatRecord(PostedRecord()), "logdata"), c.base64);
    }
}

TEST_F(LastLogTest, TodaysFileMissingWhileOtherWeekdaysExist)
{
    // With every other weekday present, falling back to a neighbouring day's file would show up as
    // a post.
    for (int weekday = 0; weekday <= 6; ++weekday) {
        if (weekday != 2) {
            WriteLog(weekday, "cut\nthe tail\n");
        }
    }
    Fake().dayOfWeek = 2;
    EXPECT_FALSE(CReportError::SendLastLog(13));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 0u);
    EXPECT_TRUE(Fake().LogLines().empty());

    std::filesystem::create_directories(dir().file("data/data.2"));
    EXPECT_FALSE(CReportError::SendLastLog(13)) << "a directory is no log file";
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
}

TEST_F(LastLogTest, EmptyTailSendsNothing)
{
    const struct {
        const char* name;
        std::string content;
        long n;
    } cases[] = {
        {"file shorter than n", "abc\ndef", 8},
        {"only newline last", "abc\ndef\n", 4},
        {"n = 0", "abc\ndef", 0},
        {"negative n", "abc\ndef", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLog(Fake().dayOfWeek, c.content);
        // An empty tail counts as failure, whether it comes from a short file, a lone final
        // newline or a count that is not positive.
        EXPECT_FALSE(CReportError::SendLastLog(c.n));
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    }
}

TEST_F(LastLogTest, SameTailTwiceInAnHour)
{
    WriteLog(Fake().dayOfWeek, "cut\nsame tail");
    ASSERT_TRUE(CReportError::SendLastLog(13));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);

    Fake().ClearRecordings();
    Fake().SetNow(kBase + 3600);
    // A suppressed repeat still returns true although nothing is posted; only the log line tells.
    // The limit is inclusive: 3600 s after the first send is still suppressed, 3601 s is not.
    EXPECT_TRUE(CReportError::SendLastLog(13));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_EQ(Fake().LogMessages(),
              std::vector<std::string>{kRepeatLog + std::string("c2FtZSB0YWls")});

    Fake().ClearRecordings();
    Fake().SetNow(kBase + 3601);
    EXPECT_TRUE(CReportError::SendLastLog(13));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 1u);
}

TEST_F(LastLogTest, FailedPostIsFalseAndLeavesTheGate)
{
    WriteLog(Fake().dayOfWeek, "cut\nsame tail");
    Fake().httpResult = false;
    EXPECT_FALSE(CReportError::SendLastLog(13));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 1u);
    // The text is still free to report, so a failed post does not block the next attempt for an
    // hour.
    EXPECT_TRUE(IsReportError("c2FtZSB0YWls"));
}

}  // namespace
