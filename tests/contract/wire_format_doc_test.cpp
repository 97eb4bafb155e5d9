// The worked examples and member tables of docs/wire-format.md are checked
// against the records that the library builds in the configuration stated
// there, so that the document cannot drift from the code.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FlatRecord.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

#ifndef VEXIL_WIRE_FORMAT_DOC
#error "VEXIL_WIRE_FORMAT_DOC must name docs/wire-format.md"
#endif

namespace {

std::string ReadDocument()
{
    std::ifstream in(VEXIL_WIRE_FORMAT_DOC, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that did not open has only its fail bit set, so both good() and eof() are false.
    // Reading through rdbuf() leaves the flags of the stream itself alone.
    EXPECT_TRUE(in.good() || in.eof()) << "cannot read " << VEXIL_WIRE_FORMAT_DOC;
    return text.str();
}

// A final newline adds no empty last line: "a\n\nb\n" gives "a", "" and "b". A carriage return
// would stay on its line and spoil the whole-line comparisons made with the result.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of the fenced block opened by "```json record=<kind>".
std::vector<std::string> ExampleBlock(const std::vector<std::string>& lines,
                                      const std::string& kind)
{
    const std::string opening = "```json record=" + kind;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The whole line must match, so a trailing space or a longer kind is passed over. The
        // first match decides, and a later block of the same kind is not looked at.
        if (lines[i] != opening) {
            continue;
        }
        std::vector<std::string> block;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (lines[j] == "```") {
                return block;
            }
            block.push_back(lines[j]);
        }
        ADD_FAILURE() << "the block " << opening << " is not closed";
        return {};
    }
    ADD_FAILURE() << "no block " << opening << " in " << VEXIL_WIRE_FORMAT_DOC;
    return {};
}

// One documented member: the name without its backquotes, the type just as its cell spells it.
struct TableRow {
    std::string name;
    std::string type;
};

// Strips spaces only, not tabs. Text made of nothing but spaces gives an empty string.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "| n | `name` | type | ..." with n a number: a member row.
bool ParseMemberRow(const std::string& line, TableRow& row)
{
    std::vector<std::string> cells;
    size_t start = 0;
    // Each bar closes the cell before it, so text after the last bar is dropped. A line "| 1 |
    // `id` | string |" gives the four cells "", "1", "`id`" and "string", which is the least a
    // member row can have.
    for (size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', start)) {
        cells.push_back(Trimmed(line.substr(start, bar - start)));
        start = bar + 1;
    }
    // A filled first cell means that the line does not start with a bar. Table headings and the
    // dashed rule below them drop out because their second cell is not made of digits.
    if (cells.size() < 4 || !cells[0].empty() || cells[1].empty() ||
        cells[1].find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::string& name = cells[2];
    // Three characters are the shortest name in backquotes, and the length test also keeps front()
    // and back() off an empty cell.
    if (name.size() < 3 || name.front() != '`' || name.back() != '`') {
        return false;
    }
    row.name = name.substr(1, name.size() - 2);
    row.type = cells[3];
    return true;
}

// The member rows of the table in the section headed by heading, up to the
// next heading of the same level.
std::vector<TableRow> MemberTable(const std::vector<std::string>& lines, const std::string& heading)
{
    std::vector<TableRow> rows;
    bool inSection = false;
    for (const std::string& line : lines) {
        // The heading itself starts with "## " too, so it has to be handled before the test that
        // ends the section.
        if (line == heading) {
            inSection = true;
            continue;
        }
        if (!inSection) {
            continue;
        }
        // rfind from position 0 can match only at the start of the line. A "### " heading does not
        // match, so tables under subheadings still belong to the section.
        if (line.rfind("## ", 0) == 0) {
            break;
        }
        TableRow row;
        if (ParseMemberRow(line, row)) {
            rows.push_back(row);
        }
    }
    EXPECT_FALSE(rows.empty()) << "no member table under " << heading;
    return rows;
}

const char* JsonTypeOf(const FlatMember& member)
{
    return member.kind == FlatMember::kString ? "string"
           : member.kind == FlatMember::kInt  ? "number"
                                              : "other";
}

// The configuration stated in the document's "Worked examples" section.
constexpr const char* kThreads =
    "tid=4242 name=vexil-agent state=S\ntid=4243 name=vexil-worker state=R\n";
// Used at both ends: written to the dump file for the file example, and expected back when the
// documented "logdata" is inflated.
constexpr const char* kDumpContent = "core of vexil-agent pid 4242; core of vexil-agent pid 4243\n";
constexpr const char* kBacktrace =
    "/opt/vexil/bin/vexil-agent(Parser::Read()+0x2a) [0x55d0c0a01234]\n"
    "/opt/vexil/bin/vexil-agent(main+0x91) [0x55d0c0a00f11]\n";

// A test may call only one Build method, once: each ends in OnlyPostedRecord, which expects a
// single HttpPost since the last clearing. They are public because the parameter table outside the
// class takes their addresses.
class WireFormatDocTest : public ContractTest {
public:
    // The examples, each built as the document states.
    std::string BuildError()
    {
        EXPECT_TRUE(CReportError::SendErrInfo("disk quota exceeded on /var/log/vexil",
                                              static_cast<CReportError::_enErrNo>(17)));
        return OnlyPostedRecord();
    }

    std::string BuildFile()
    {
        const std::string path = appDir() + "/core.4242";
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is sent.
        std::ofstream(path, std::ios::binary) << kDumpContent;
        EXPECT_TRUE(CReportError::SendDumpFile(path, "korvalinmonitor"));
        return OnlyPostedRecord();
    }

    std::string BuildCrash()
    {
        EXPECT_TRUE(
            CReportError::SendCrashInfo("signal 11 (SIGSEGV) at address 0x10", kBacktrace, true));
        return OnlyPostedRecord();
    }

    std::string BuildKillSelf()
    {
        EXPECT_TRUE(CReportError::SendKillSelfInfo("memory limit exceeded: 512 MiB",
                                                   static_cast<CReportError::_enKillSelf>(3)));
        return OnlyPostedRecord();
    }

protected:
    void SetUp() override
    {
        // Has to come first, as it turns the monitor off and resets the fake. The application
        // directory and the settings file it puts in place survive the second Reset below.
        ContractTest::SetUp();
        Fake().monitorPresent = true;
        // The monitor object is created in here, so the flag must be set before. The answers must
        // follow, since Reset clears them.
        Fake().Reset();
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().localIpList = {"127.0.0.1", "10.20.30.40", "192.168.7.2"};
        Fake().clientVersion = {true, "7.1.0.1234"};
        Fake().machineUuid = {true, "4c4c4544-0042-3510-8052-b2c04f4e4d32"};
        Fake().sysInfo = "Linux 6.1.0-18-amd64 x86_64; 4 CPUs; 7.8 GiB memory";
        Fake().threadsInfo = kThreads;
        Fake().buildUnixTime = {true, "1797897600"};
        Fake().buildGitCommit = {true, "3f2c9e1"};
        // An earlier example's error text must not meet the report gate.
        SetReportError("");
        m_lines = LinesOf(ReadDocument());
    }

    static std::string OnlyPostedRecord()
    {
        // EXPECT does not end the function. With no post at all, PostedRecord adds failures of its
        // own and gives an empty text, on which the comparing test stops.
        EXPECT_EQ(Fake().CountOf("HttpPost"), 1u);
        return PostedRecord(0);
    }

    std::string DocumentedRecord(const std::string& kind) const
    {
        const std::vector<std::string> block = ExampleBlock(m_lines, kind);
        EXPECT_EQ(block.size(), 1u) << "the " << kind << " example is one compact line";
        // The check above lets execution go on, and front() on an empty vector is undefined.
        return block.empty() ? std::string() : block.front();
    }

    std::vector<std::string> m_lines;
};

// One row of the parameter table: kind selects the fenced block and names the test, heading
// selects the member table, and build is called on the running fixture.
struct ExampleCase {
    const char* kind;
    const char* heading;
    std::string (WireFormatDocTest::*build)();
};

// GoogleTest finds this overload through the namespace of ExampleCase. Without it, failure
// messages would show the bytes of the struct.
void PrintTo(const ExampleCase& example, std::ostream* out)
{
    *out << example.kind;
}

class WorkedExampleTest : public WireFormatDocTest,
                          public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(WorkedExampleTest, DocumentedRecordIsTheOneBuilt)
{
    const ExampleCase& example = GetParam();
    const std::string built = (this->*example.build)();
    // A failed build and a missing example block both give an empty text, and the two would
    // compare equal.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(DocumentedRecord(example.kind), built);
}

TEST_P(WorkedExampleTest, MemberTableNamesTheMembersInOrderWithTheirTypes)
{
    const ExampleCase& example = GetParam();
    const std::vector<FlatMember> members = ParseFlatRecord((this->*example.build)());
    const std::vector<TableRow> rows = MemberTable(m_lines, example.heading);
    // The loop indexes members by the number of rows, so unequal sizes must stop the test here.
    ASSERT_EQ(rows.size(), members.size()) << example.heading;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, members[i].name) << example.heading << ", member " << i + 1;
        EXPECT_EQ(rows[i].type, JsonTypeOf(members[i])) << members[i].name;
    }
}

// The kind ends the full test name, as in
// "Records/WorkedExampleTest.DocumentedRecordIsTheOneBuilt/crash". GoogleTest wants these endings
// unique and made of letters, digits and underscores.
std::string KindOf(const ::testing::TestParamInfo<ExampleCase>& param)
{
    return param.param.kind;
}

INSTANTIATE_TEST_SUITE_P(
    Records, WorkedExampleTest,
    ::testing::Values(ExampleCase{"error", "## Error record", &WireFormatDocTest::BuildError},
                      ExampleCase{"file", "## File record", &WireFormatDocTest::BuildFile},
                      ExampleCase{"crash", "## Crash record", &WireFormatDocTest::BuildCrash},
                      ExampleCase{"killself", "## Kill-self record",
                                  &WireFormatDocTest::BuildKillSelf}),
    KindOf);

// A cache file holds the bare hex of the encrypted record: here, with the
// cipher passing the text through, the hex of the documented record itself.
TEST_F(WireFormatDocTest, KillSelfCacheFileHoldsTheHexOfTheDocumentedRecord)
{
    const std::string path = CReportError::GetKillSelfCacheFilePath("vexil-agent");
    EXPECT_EQ(path, appDir() + "/QuilloSelfKill.log");
    // The text and the number 3 are those of BuildKillSelf, so the result can be held against the
    // same documented example. A change there has to be made here too.
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "memory limit exceeded: 512 MiB",
                                                static_cast<CReportError::_enKillSelf>(3)));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), zub::CAlgorithmUtil::toHex(DocumentedRecord("killself")));
}

// The example's "logdata" is the stated content through zlib and Base64, as
// any inflater reads it.
TEST_F(WireFormatDocTest, FileExampleLogdataInflatesToTheStatedContent)
{
    // Takes the record from the document and not from a fresh build, so the printed example is
    // what gets decoded.
    const std::string logdata = StringMember(ParseFlatRecord(DocumentedRecord("file")), "logdata");
    std::string stream;
    ASSERT_TRUE(zub::CAlgorithmUtil::fromBase64(logdata, stream)) << logdata;
    std::string content;
    ASSERT_TRUE(zub::CZipUtil::zlibUncompress(stream, content, 1024));
    EXPECT_EQ(content, kDumpContent);
}

// The file example's upload also took the day's first grant.
TEST_F(WireFormatDocTest, FileExampleCountsItsUploadInTheDocumentedCounterFile)
{
    (void)BuildFile();
    // The file name matches the default date set in FakeHost::Reset: year 2026, month 12, day 22.
    // The count is 1 because each test starts with a fresh application directory.
    std::ifstream in(appDir() + "/sdate/20261222", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "1");
}

}  // namespace
