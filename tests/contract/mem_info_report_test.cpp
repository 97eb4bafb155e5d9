/*
 * Pins how a process's memory map is cut down and reported. FilterMemoryMap is run on hand-made
 * and random lines without any file. SendMemoryMapFile then gets a staged smaps file, and the
 * posted record is parsed back to compare its content. CReportError::SendMemInfo is checked for
 * the daily quota and for the process's own map. The registered watcher, the fake's recordings and
 * the quota file are shared state that a test sets up before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FileReportRecord.h"
#include "MemInfoReport.h"
#include "ReportError.h"
#include "TempDir.h"

namespace {

constexpr size_t kBodyLimit = 15728640;
// A kept line that contains this path sets the filter's flag; on a line that is left out it does
// not.
const std::string kNscdHosts = "/var/db/nscd/hosts";

// Lines of an smaps file.
const std::string kCode = "00400000-0040b000 r-xp 00000000 fd:01 1835 /usr/bin/cat";
const std::string kNoAccess = "7f3c8a000000-7f3c8a021000 ---p 00000000 00:00 0";
const std::string kNoAccess2 = "7f3c8a021000-7f3c8a022000 ---p 00000000 00:00 0";
const std::string kHeap = "7f3c8a400000-7f3c8a600000 rw-p 00000000 00:00 0";
// Detail lines here begin with S, R or V, letters past F. A skip ends at a line whose first
// character could start a hex address, so these three stay inside one.
const std::string kSize = "Size:                132 kB";
const std::string kRss = "Rss:                  44 kB";
const std::string kFlags = "VmFlags: rd mr mw me ac sd";
// Built from kNscdHosts during start-up, so it has to stay below that definition: globals of one
// file are initialized in the order they stand.
const std::string kNscdMap = "7f3c8b000000-7f3c8b008000 r--s 00000000 fd:01 77 " + kNscdHosts;

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// The capacity of a text with the memory map's room reserved, as the filter
// sees it.
size_t ReservedCapacity()
{
    std::string text;
    // The library may allocate more than was asked for, so the bound is measured here rather than
    // taken to be kMemoryMapRoom.
    text.reserve(kMemoryMapRoom);
    return text.capacity();
}

// Lines that, each with its line break, take exactly size bytes.
std::vector<std::string> LinesFilling(size_t size)
{
    std::vector<std::string> lines;
    // A size of 2500 gives two lines of 1023 characters and one of 451, since each break takes a
    // byte: 1024 + 1024 + 452. A rest of 1 gives an empty line, and a size of 0 gives no lines.
    while (size >= 1024) {
        lines.push_back(std::string(1023, 'x'));
        size -= 1024;
    }
    if (size > 0) {
        lines.push_back(std::string(size - 1, 'y'));
    }
    return lines;
}

// Takes the first list by value, so a case can append to full and still use full itself as the
// expected result.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FilterCase {
    const char* label;
    std::vector<std::string> lines;
    std::vector<std::string> kept;
    bool flagBefore;
    bool flagAfter;
};

std::vector<FilterCase> FilterCases()
{
    const size_t capacity = ReservedCapacity();
    const std::vector<std::string> full = LinesFilling(capacity);
    // Leaves 10 bytes free. A line of ten characters needs 11 with its break and does not fit,
    // while "ab" needs 3 and would, which shows that the filter stops at the first line that is
    // too long.
    const std::vector<std::string> almostFull = LinesFilling(capacity - 10);
    // The skip rules behind the table: "---p" anywhere in a line starts a skip, and a line without
    // it ends the skip when its first character is 0-9, A-F or a-f. So in kNoAccess, kSize, "bogus
    // detail", kRss, kNoAccess2, "f", kSize the b ends the first skip, kRss is kept because no
    // skip is on, and the f ends the second. In the last case the map line and its break take
    // exactly the room left.
    return {
        {"no-access region and its detail lines are left out",
         {kCode, kSize, kRss, kNoAccess, kSize, kRss, kFlags, kHeap, kSize},
         {kCode, kSize, kRss, kHeap, kSize},
         false,
         false},
        {"two no-access regions in a row",
         {kCode, kNoAccess, kSize, kNoAccess2, kSize, kFlags, kHeap, kSize},
         {kCode, kHeap, kSize},
         false,
         false},
        {"a detail line starting with A to F ends the skip",
         {kNoAccess, kSize, "AnonHugePages:         0 kB", kRss, "FilePmdMapped:  0 kB", kHeap},
         {"AnonHugePages:         0 kB", kRss, "FilePmdMapped:  0 kB", kHeap},
         false,
         false},
        {"a detail line starting with a to f ends the skip",
         {kNoAccess, kSize, "bogus detail", kRss, kNoAccess2, "f", kSize},
         {"bogus detail", kRss, "f", kSize},
         false,
         false},
        {"letters past F do not end the skip",
         {kNoAccess, "Garbage: 1", "KernelPageSize: 4 kB", "rss", "g", kHeap},
         {kHeap},
         false,
         false},
        {"empty lines are kept outside a skip and left out inside it",
         {kCode, "", kNoAccess, "", kSize, kHeap, ""},
         {kCode, "", kHeap, ""},
         false,
         false},
        {"---p in the path column starts a skip",
         {kCode, "00600000-00601000 r--p 00000000 fd:01 9 /opt/odd---p.so", kSize, kHeap},
         {kCode, kHeap},
         false,
         false},
        {"---p in a detail line starts a skip",
         {kCode, "Name: x---p", kSize, kHeap},
         {kCode, kHeap},
         false,
         false},
        {"the hosts cache on a kept line sets the flag",
         {kCode, kNscdMap, kSize},
         {kCode, kNscdMap, kSize},
         false,
         true},
        {"the hosts cache on a ---p line leaves the flag false",
         {"7f3c8b000000-7f3c8b008000 ---p 00000000 fd:01 77 " + kNscdHosts, kSize, kHeap},
         {kHeap},
         false,
         false},
        {"the hosts cache on a skipped detail line leaves the flag false",
         {kNoAccess, "Name: " + kNscdHosts, kHeap},
         {kHeap},
         false,
         false},
        {"the flag is only ever set", {kCode}, {kCode}, true, true},
        {"no lines", {}, {}, false, false},
        {"lines that fill the capacity exactly are kept", full, full, false, false},
        {"the line past the capacity ends the filter: a later hosts cache line is not seen",
         Concat(full, {"x", kNscdMap, kHeap}), full, false, false},
        {"a line that does not fit ends the filter, though a later one would fit",
         Concat(almostFull, {std::string(10, 'z'), "ab", kNscdMap}), almostFull, false, false},
        {"the hosts cache on the last line that fits sets the flag",
         Concat(LinesFilling(capacity - kNscdMap.size() - 1), {kNscdMap, "x"}),
         Concat(LinesFilling(capacity - kNscdMap.size() - 1), {kNscdMap}), false, true},
    };
}

class FilterMemoryMapTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterMemoryMapTest, KeepsTheLinesWorthReporting)
{
    const FilterCase& c = GetParam();
    std::string text;
    // The filter bounds itself by the capacity of the text, so the room must be reserved before
    // the call.
    text.reserve(kMemoryMapRoom);
    const size_t capacity = text.capacity();
    bool flag = c.flagBefore;

    FilterMemoryMap(c.lines, text, flag);

    EXPECT_TRUE(text == Joined(c.kept))
        << "kept " << text.size() << " bytes, expected " << Joined(c.kept).size();
    EXPECT_EQ(flag, c.flagAfter);
    EXPECT_EQ(text.capacity(), capacity) << "the text never grows";
}

// GoogleTest accepts letters, digits and underscores in a parameter name and wants the names
// unique. Runs of other characters shrink to one underscore, those at the start vanish, and the
// index keeps similar labels apart: "---p in the path column starts a skip" becomes
// p_in_the_path_column_starts_a_skip_6.
std::string CaseName(const ::testing::TestParamInfo<FilterCase>& info)
{
    std::string name;
    for (const char* c = info.param.label; *c != '\0'; ++c) {
        const bool word =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (word) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterMemoryMapTest, ::testing::ValuesIn(FilterCases()), CaseName);

// Random maps built from typical and awkward lines: whatever the input, the
// text stays in its room, holds no "---p", keeps lines in order, and the flag
// tells whether a kept line names the hosts cache.
TEST(FilterMemoryMapProperties, HoldForRandomMaps)
{
    const std::vector<std::string> pieces = {kCode,
                                             kNoAccess,
                                             kHeap,
                                             kSize,
                                             kRss,
                                             kFlags,
                                             kNscdMap,
                                             "",
                                             "AnonHugePages: 0 kB",
                                             "bogus",
                                             "Name: " + kNscdHosts,
                                             "7f00-7f01 ---p 0 0:0 0 " + kNscdHosts,
                                             std::string(40000, 'e'),
                                             std::string(70000, '1')};
    // The seed is fixed and the numbers are reduced with % instead of a distribution, whose
    // results may differ between libraries, so a failing round comes back on the next run.
    std::mt19937 generator(20261222);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> lines(generator() % 40);
        for (std::string& line : lines) {
            line = pieces[generator() % pieces.size()];
        }
        std::string text;
        text.reserve(kMemoryMapRoom);
        const size_t capacity = text.capacity();
        bool flag = false;

        FilterMemoryMap(lines, text, flag);

        ASSERT_EQ(text.capacity(), capacity);
        ASSERT_EQ(text.find("---p"), std::string::npos);
        ASSERT_EQ(flag, text.find(kNscdHosts) != std::string::npos);
        std::istringstream kept(text);
        size_t next = 0;
        // Walks both lists once. Moving next past a match keeps a source line from serving two
        // kept ones: for source A, B, A and kept A, A it matches the first and third entries.
        // Taking the earliest match is enough, because it leaves the most lines for what follows.
        for (std::string line; std::getline(kept, line);) {
            while (next < lines.size() && lines[next] != line) {
                ++next;
            }
            ASSERT_LT(next, lines.size()) << "kept a line that was not there, or out of order";
            ++next;
        }
    }
}

// A watcher that notes how it was called. It appends instead of assigning, so text already in the
// buffer would stay and show up in the posted content.
class RecordingWatch final : public IMemWatch {
public:
    explicit RecordingWatch(std::string text) : m_text(std::move(text)) {}

    bool CollectMemInfo(std::string& text) override
    {
        ++calls;
        handedEmpty = handedEmpty && text.empty();
        text += m_text;
        return false;  // the library does not look at it
    }

    int calls = 0;
    bool handedEmpty = true;

private:
    std::string m_text;
};

class MemInfoReportTest : public ContractTest {
protected:
    void TearDown() override
    {
        // The tests register watchers that are local variables, gone by the time this runs.
        // Clearing the static pointer keeps a later test from calling a destroyed object.
        CReportError::SetMemWatch(nullptr);
        ContractTest::TearDown();
    }

    std::string StageSmaps(const std::vector<std::string>& lines) const
    {
        return dir().write("proc/4242/smaps", Joined(lines));
    }
    std::string StagedSmapsPath() const { return appDir() + "/proc/4242/smaps"; }
    // The file is named after the fake clock's day and holds that day's count; at 24 SendMemInfo
    // stops early.
    void SpendQuota() const { dir().write("sdate/20261222", "24"); }
    std::string QuotaCount() const { return TempDir::read(appDir() + "/sdate/20261222"); }

    static FileReportRecord PostedReport()
    {
        return ParseFileReportRecord(ContractTest::PostedRecord());
    }
};

TEST_F(MemInfoReportTest, KeptLinesAndTheWatchTextArePostedAsSmaps)
{
    const std::string path = StageSmaps({kCode, kSize, kNoAccess, kSize, kHeap, kRss});
    RecordingWatch watch("heap in use: 12 MiB\n");
    CReportError::SetMemWatch(&watch);
    bool flag = false;

    SendMemoryMapFile(path, flag);

    EXPECT_FALSE(flag);
    EXPECT_EQ(watch.calls, 1);
    EXPECT_TRUE(watch.handedEmpty);
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].args[0], kUrl);
    EXPECT_EQ(posts[0].args[2], "30000");
    EXPECT_EQ(posts[0].args[3], "1");
    EXPECT_EQ(posts[0].args[4], "1");
    const FileReportRecord record = PostedReport();
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.logfile, "smaps");
    EXPECT_EQ(record.type, "log");
    EXPECT_EQ(record.fileType, "core");
    EXPECT_EQ(record.content, Joined({kCode, kSize, kHeap, kRss}) + "heap in use: 12 MiB\n");
}

TEST_F(MemInfoReportTest, NothingToSendNeverAsksTheWatcher)
{
    struct NothingCase {
        const char* label;
        bool staged;
        std::vector<std::string> lines;
    };
    // In the last case the first line starts a skip and nothing ends it: the later lines begin
    // with S, R and N or contain "---p". The hosts path occurs twice, yet both lines are left out
    // and the flag stays false.
    const NothingCase cases[] = {
        {"no file", false, {}},
        {"empty file", true, {}},
        {"every line left out",
         true,
         {"7f3c8b000000-7f3c8b008000 ---p 00000000 fd:01 77 " + kNscdHosts, kSize, kNoAccess2, kRss,
          "Name: " + kNscdHosts}},
    };
    for (const NothingCase& c : cases) {
        SCOPED_TRACE(c.label);
        Fake().ClearRecordings();
        std::filesystem::remove_all(appDir() + "/proc");
        if (c.staged) {
            StageSmaps(c.lines);
        }
        RecordingWatch watch("watch text");
        CReportError::SetMemWatch(&watch);
        bool flag = false;

        SendMemoryMapFile(StagedSmapsPath(), flag);

        EXPECT_FALSE(flag);
        EXPECT_EQ(watch.calls, 0);
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
        EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 0u);
    }
}

TEST_F(MemInfoReportTest, WithoutWatcherOnlyTheMapIsSent)
{
    bool flag = false;
    SendMemoryMapFile(StageSmaps({kCode, kNscdMap}), flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(PostedReport().content, Joined({kCode, kNscdMap}));
}

TEST_F(MemInfoReportTest, WatchTextFollowsTheLastLineEvenWhenTheTextIsFull)
{
    // The map lines use up the whole room, yet the watcher's text is not held to it: the content
    // expected below is five bytes longer than the capacity. The hosts line comes after the cut,
    // so the flag stays false.
    const std::vector<std::string> full = LinesFilling(ReservedCapacity());
    RecordingWatch watch("WATCH");
    CReportError::SetMemWatch(&watch);
    bool flag = false;

    SendMemoryMapFile(StageSmaps(Concat(full, {"does not fit", kNscdMap})), flag);

    EXPECT_FALSE(flag);
    const FileReportRecord record = PostedReport();
    ASSERT_TRUE(record.valid);
    EXPECT_TRUE(record.content == Joined(full) + "WATCH");
}

TEST_F(MemInfoReportTest, BodyPastTheLimitIsDroppedWithoutAMessage)
{
    // An envelope around hex digits always has an odd length: 15728639 is the
    // largest body within the limit, 15728641 the smallest beyond it. The
    // client version steers the length, two hex digits per byte.
    const std::vector<std::string> lines = {kCode, kNscdMap};
    const std::string watchText = IncompressibleBytes(5895000, 5);
    const std::string data = Joined(lines) + watchText;
    Fake().clientVersion = {true, "v"};
    const size_t baseBody = CReportError::GetSendBuffer(data, "smaps").size();

    struct BodyCase {
        size_t body;
        size_t posts;
    };
    for (const BodyCase c : {BodyCase{kBodyLimit - 1, 1}, BodyCase{kBodyLimit + 1, 0}}) {
        SCOPED_TRACE(c.body);
        // Both sizes are unsigned, so a base beyond the target would wrap round to a huge count in
        // the subtraction below.
        ASSERT_LE(baseBody, c.body);
        // Both lengths are odd, so their difference is even and halving loses nothing. With a base
        // body of 15728601, for example, the two cases add 19 and 20 characters: a single
        // character decides between posted and dropped.
        Fake().clientVersion = {true, "v" + std::string((c.body - baseBody) / 2, '9')};
        Fake().ClearRecordings();
        ASSERT_EQ(CReportError::GetSendBuffer(data, "smaps").size(), c.body);
        // Drops what the measuring call recorded, so that the counts below belong to
        // SendMemoryMapFile alone.
        Fake().ClearRecordings();
        RecordingWatch watch(watchText);
        CReportError::SetMemWatch(&watch);
        bool flag = false;

        SendMemoryMapFile(StageSmaps(lines), flag);

        EXPECT_TRUE(flag);
        EXPECT_EQ(Fake().CountOf("HttpPost"), c.posts);
        EXPECT_TRUE(Fake().LogLines().empty());
        if (c.posts == 1) {
            EXPECT_EQ(PostedBody().size(), c.body);
            EXPECT_TRUE(PostedReport().content == data);
        }
    }
}

TEST_F(MemInfoReportTest, FlagStaysTrueWhenTheUploadFails)
{
    struct FailureCase {
        const char* label;
        bool httpResult;
        bool cipherRefuses;
        size_t posts;
    };
    const FailureCase cases[] = {
        {"post fails", false, false, 1},
        {"no file report buffer", true, true, 0},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        Fake().Reset();
        Fake().httpResult = c.httpResult;
        Fake().cipherRefuses = c.cipherRefuses;
        bool flag = false;

        SendMemoryMapFile(StageSmaps({kCode, kNscdMap, kHeap}), flag);

        EXPECT_TRUE(flag);
        // A refusing cipher leaves no buffer to post, hence 0, whereas a failing post is still one
        // attempt and is not repeated.
        EXPECT_EQ(Fake().CountOf("HttpPost"), c.posts);
        EXPECT_TRUE(Fake().LogLines().empty());
    }
}

TEST_F(MemInfoReportTest, SpentQuotaReadsNothingAndClearsTheFlag)
{
    SpendQuota();
    RecordingWatch watch("watch text");
    CReportError::SetMemWatch(&watch);
    bool flag = true;

    CReportError::SendMemInfo(flag);

    EXPECT_FALSE(flag);
    EXPECT_EQ(watch.calls, 0);
    std::vector<std::string> ops;
    for (const FakeCall& call : Fake().Calls()) {
        ops.push_back(call.op);
    }
    // The exact list also fails when a call is added or the order changes: with the quota spent,
    // asking for the process id and the date is the whole work.
    EXPECT_EQ(ops, (std::vector<std::string>{"GetCurrentPid", "GetCurrentDataTime"}));
    EXPECT_EQ(QuotaCount(), "24");
}

TEST_F(MemInfoReportTest, ProcessWithoutSmapsChargesTheQuotaAndSendsNothing)
{
    // Just below 2147483647, so it fits a signed 32-bit process id.
    Fake().pid = 2147483600;  // far above any pid_max
    RecordingWatch watch("watch text");
    CReportError::SetMemWatch(&watch);
    bool flag = true;

    CReportError::SendMemInfo(flag);

    EXPECT_FALSE(flag);
    EXPECT_EQ(watch.calls, 0);
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    // The quota is charged even though no map could be read, so such a run uses up one of the
    // day's reports.
    EXPECT_EQ(QuotaCount(), "1");
}

TEST_F(MemInfoReportTest, OwnProcessMapIsSentWithoutNoAccessRegions)
{
    RecordingWatch watch("WATCH-END");
    CReportError::SetMemWatch(&watch);
    bool flag = true;

    CReportError::SendMemInfo(flag);

    EXPECT_EQ(QuotaCount(), "1");
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(Fake().CallsTo("HttpPost")[0].args[2], "30000");
    const FileReportRecord record = PostedReport();
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.logfile, "smaps");
    const std::string suffix = "WATCH-END";
    // Keeps the subtraction below from wrapping and makes sure some map stands in front of the
    // nine-byte suffix.
    ASSERT_GT(record.content.size(), suffix.size());
    ASSERT_EQ(record.content.substr(record.content.size() - suffix.size()), suffix);
    const std::string map = record.content.substr(0, record.content.size() - suffix.size());
    EXPECT_LE(map.size(), ReservedCapacity());
    ASSERT_FALSE(map.empty());
    EXPECT_EQ(map.back(), '\n');

    std::istringstream in(map);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line.find("---p"), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);
    // The flag went in as true, so when the process does not map the hosts cache this also shows
    // that it was cleared.
    EXPECT_EQ(flag, map.find(kNscdHosts) != std::string::npos);
}

}  // namespace
