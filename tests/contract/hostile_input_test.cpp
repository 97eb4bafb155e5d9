/*
 * Drives CReportError with texts, numbers and a path at the edges of what it can be given, and
 * checks the posts, logs and files that result. The parameterised tests run once for each text in
 * HostileTexts(). They send the text through one entry point, take the posted body or record back
 * from the fakes and compare it byte for byte. Parsed reads the JSON and SameBytes compares. The
 * error report gate is process state that outlives a test, so the fixture resets it first. The
 * later fixtures cover error numbers, tail lengths and a cache path with a NUL byte in it.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FileReportRecord.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/StringUtil.h"

namespace {

struct HostileText {
    const char* name;
    std::string text;
};

// Gives 33 bytes: 0x00 to 0x1F, then 0x7F. The NUL comes first, so code that treats the text as a
// C string would see it as empty.
std::string EveryControlCharacter()
{
    std::string text;
    for (int c = 0; c <= 0x1F; ++c) {
        text += static_cast<char>(c);
    }
    text += '\x7F';
    return text;
}

// Every byte value in turn, over and over: tens of MiB of which one in eight
// bytes needs escaping and half are not UTF-8.
std::string HugeText()
{
    std::string text(20 * 1024 * 1024, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>(i & 0xFF);
    }
    return text;
}

std::vector<HostileText> HostileTexts()
{
    // The NUL case states its length, 7, because a string built from the bare literal would end
    // after "a". In the UTF-8 case a hex escape takes as many hex digits as follow it, so each run
    // of escapes is ended by a space or by the end of the literal. The last byte, C3, opens a
    // sequence that the end of the text cuts off.
    return {
        {"Empty", ""},
        {"NulBytes", std::string("a\0b\0\0c\0", 7)},
        {"EveryControlCharacter", EveryControlCharacter()},
        {"InvalidUtf8",
         "\xFF\xFE lone \x80 overlong \xC0\xAF cut \xE2\x82 surrogate \xED\xA0\x80 "
         "five \xF8\x88\x80\x80\x80 end \xC3"},
        {"JsonSyntax", "\"}\\\"\\\\ \\u0000 {\"a\":1} </script>"},
        {"Huge", HugeText()},
    };
}

// A record or envelope parsed as the server would: strict JSON, but no check
// of the string bytes' encoding.
struct Parsed {
    rapidjson::Document document;

    explicit Parsed(const std::string& text) { document.Parse(text.c_str(), text.size()); }

    bool ok() const { return !document.HasParseError() && document.IsObject(); }

    // A missing member adds a failure and returns an empty string, so the test runs on. The
    // failure matters for the Empty case, where the returned value alone would look right. ok() is
    // asked first because a member lookup needs an object. The length comes from the value, which
    // keeps NUL bytes inside the string.
    std::string String(const char* name) const
    {
        if (!ok() || !document.HasMember(name) || !document[name].IsString()) {
            ADD_FAILURE() << "no string member " << name;
            return {};
        }
        const auto& value = document[name];
        return {value.GetString(), value.GetStringLength()};
    }
};

// Compares without printing tens of MiB when they differ.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // Stops at the first differing byte or at the end of the shorter string: "ab" against "abc"
    // gives lengths 2 and 3 and a first difference at byte 2.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << "lengths " << actual.size() << " and "
                                         << expected.size() << ", first difference at byte " << at;
}

class HostileTextTest : public ContractTest, public ::testing::WithParamInterface<HostileText> {
protected:
    // The gate holds the text of the last error report; each test starts it
    // on a text that none of the cases uses.
    void SetUp() override
    {
        ContractTest::SetUp();
        // If the gate already held this case's text, the report would count as a repeat:
        // SendErrInfo would return true without posting, and the tests that look for a post would
        // fail.
        SetReportError("gate text of no case");
    }

    const std::string& text() const { return GetParam().text; }
};

TEST_P(HostileTextTest, ErrorReportCarriesTheTextByteForByte)
{
    // An empty text is still a report here and is posted, unlike in SendPostBufferToUpdate, which
    // turns an empty buffer down.
    ASSERT_TRUE(CReportError::SendErrInfo(text(), static_cast<CReportError::_enErrNo>(5)));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);

    const Parsed envelope(PostedBody());
    ASSERT_TRUE(envelope.ok());
    const Parsed record(PostedRecord());
    ASSERT_TRUE(record.ok()) << "the record is not JSON";
    EXPECT_TRUE(SameBytes(record.String("logdata"), text()));
    EXPECT_EQ(record.String("type"), "err_log");
    EXPECT_EQ(record.String("uuid"), Fake().vexilUuid) << "later members are intact";
}

TEST_P(HostileTextTest, CrashReportCarriesDescriptionAndBacktraceByteForByte)
{
    // With a fixed system text the expected crash_info is known in full: the description, one
    // space, then "sys". For the Empty case that is " sys", with the space kept.
    Fake().sysInfo = "sys";
    ASSERT_TRUE(CReportError::SendCrashInfo(text(), text(), false));
    const Parsed record(PostedRecord());
    ASSERT_TRUE(record.ok()) << "the record is not JSON";
    EXPECT_TRUE(SameBytes(record.String("crash_info"), text() + " sys"));
    EXPECT_TRUE(SameBytes(record.String("backtrace_info"), text()));
    EXPECT_EQ(record.String("type"), "clientcrash");
}

TEST_P(HostileTextTest, CrashReportWithHostInfoKeepsTheBacktraceFirst)
{
    Fake().localIpList = {"10.0.0.1"};
    ASSERT_TRUE(CReportError::SendCrashInfo("c", text(), true));
    const Parsed record(PostedRecord());
    ASSERT_TRUE(record.ok());
    EXPECT_TRUE(
        SameBytes(record.String("backtrace_info"), text() + "\n\nHost Ip List:\n 10.0.0.1"));
}

TEST_P(HostileTextTest, EncryptionAndPostPassTheBytesThrough)
{
    // The old content shows that the output is replaced and not appended to. The expected value is
    // the hex of the text itself, so "a", NUL, "b" would give 610062.
    std::string hex = "earlier";
    ASSERT_TRUE(CReportError::EncryptPostBuffer(text(), hex));
    EXPECT_TRUE(SameBytes(hex, zub::CAlgorithmUtil::toHex(text())));

    // An empty buffer returns false and reaches no server. Other buffers are posted as they are,
    // with no envelope around them.
    EXPECT_EQ(CReportError::SendPostBufferToUpdate(text()), !text().empty());
    if (text().empty()) {
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    } else {
        EXPECT_TRUE(SameBytes(PostedBody(), text()));
    }
}

TEST_P(HostileTextTest, GateComparesEveryByte)
{
    SetReportError(text());
    EXPECT_FALSE(IsReportError(text()));
    EXPECT_TRUE(IsReportError(text() + "x"));
    // For NulBytes the first NUL is at index 1, so the shortened text is "a". It must count as new
    // against the full 7 bytes held by the gate; a comparison that stopped at the NUL would call
    // it a repeat.
    const size_t nul = text().find('\0');
    if (nul != std::string::npos) {
        EXPECT_TRUE(IsReportError(text().substr(0, nul))) << "a NUL byte does not end the text";
    }
    // A repeat is suppressed, and its log line is written without treating
    // the text as a format.
    Fake().ClearRecordings();
    // Suppressing a repeat counts as success, so the result alone does not tell whether a post was
    // made. The count on the next line does.
    EXPECT_TRUE(CReportError::SendErrInfo(text(), static_cast<CReportError::_enErrNo>(5)));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    ASSERT_EQ(Fake().LogMessages().size(), 1u);
}

// The same text goes in as name, information, version and backtrace. The backtrace is trimmed and
// the other members are not, so a text with white space at its ends tells the two treatments
// apart.
TEST_P(HostileTextTest, KillSelfReportCarriesEveryText)
{
    Fake().sysInfo = "sys";
    ASSERT_TRUE(CReportError::SendKillSelfInfo(text(), CReportError::KILL_SELF_UNSPECIFIED, text(),
                                               text(), text()));
    const Parsed record(PostedRecord());
    ASSERT_TRUE(record.ok()) << "the record is not JSON";
    EXPECT_TRUE(SameBytes(record.String("client_name"), text()));
    EXPECT_TRUE(SameBytes(record.String("client_version"), text()));
    EXPECT_TRUE(SameBytes(record.String("kill_info"), text() + " sys"));
    EXPECT_TRUE(
        SameBytes(record.String("backtrace_info"), zub::CStringUtil::stringTrimmed(text())));
    EXPECT_EQ(record.String("type"), "killself");

    // Building with the same arguments must give the record that was just sent. The comparison is
    // made on the decoded records, and the old buffer content must be gone.
    std::string buffer = "earlier";
    ASSERT_TRUE(CReportError::BuildKillSelfPostBuffer(text(), CReportError::KILL_SELF_UNSPECIFIED,
                                                      text(), text(), text(), buffer));
    EXPECT_TRUE(SameBytes(RecordOf(buffer), PostedRecord()));
}

TEST_P(HostileTextTest, FileReportCarriesNameAndContent)
{
    const std::string body = CReportError::GetSendBuffer(text(), text());
    ASSERT_FALSE(body.empty());
    const FileReportRecord record = ParseFileReportRecord(RecordOf(body));
    ASSERT_TRUE(record.valid);
    EXPECT_TRUE(SameBytes(record.logfile, text()));
    EXPECT_TRUE(SameBytes(record.content, text()));
}

// Cached and replayed: the record waits in the file and reaches the server
// intact; one too large for the cache is refused and leaves no file.
TEST_P(HostileTextTest, KillSelfCacheKeepsEveryText)
{
    Fake().sysInfo = "sys";
    const std::string path = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
    // Divides the test texts; it is not the exact limit. The cache file holds two hex digits per
    // byte and must stay below 1048576 characters, which 524288 bytes of text would already fill.
    // Huge has 20971520 bytes and is refused, while the other texts are far shorter.
    const bool fits = text().size() < 512 * 1024;
    ASSERT_EQ(CReportError::CacheKillSelfInfo(path, text(), CReportError::KILL_SELF_UNSPECIFIED),
              fits);
    if (!fits) {
        EXPECT_FALSE(TempDir::exists(path));
        return;
    }
    ASSERT_TRUE(CReportError::ReportCachedKillSelfInfo(path));
    const Parsed record(PostedRecord());
    ASSERT_TRUE(record.ok()) << "the record is not JSON";
    EXPECT_TRUE(SameBytes(record.String("kill_info"), text() + " sys"));
    EXPECT_FALSE(TempDir::exists(path));
}

TEST_P(HostileTextTest, AnyProgramNameButTheMonitorsGetsTheOtherCacheFile)
{
    EXPECT_EQ(CReportError::GetKillSelfCacheFilePath(text()), appDir() + "/QuilloSelfKill.log");
    // The name must match as a whole. With NulBytes or EveryControlCharacter appended, a
    // comparison that stopped at a NUL could still take a longer name for the monitor's.
    EXPECT_EQ(CReportError::GetKillSelfCacheFilePath("korvalinmonitor" + text()),
              appDir() + (text().empty() ? "/MonitorSelfKill.log" : "/QuilloSelfKill.log"));
}

// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores, and they must differ from one another.
INSTANTIATE_TEST_SUITE_P(Texts, HostileTextTest, ::testing::ValuesIn(HostileTexts()),
                         [](const auto& test) { return std::string(test.param.name); });

class HostileNumberTest : public ContractTest {};

TEST_F(HostileNumberTest, ErrorNumbersPassThroughWhole)
{
    const int32_t numbers[] = {INT32_MIN, -1, 0, INT32_MAX};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        SCOPED_TRACE(numbers[i]);
        Fake().ClearRecordings();
        // The text changes with i because the gate would hold back a second report with the same
        // text, and there would be no record to read.
        ASSERT_TRUE(CReportError::SendErrInfo("number " + std::to_string(i),
                                              static_cast<CReportError::_enErrNo>(numbers[i])));
        const Parsed record(PostedRecord());
        ASSERT_TRUE(record.ok() && record.document.HasMember("error_no"));
        ASSERT_TRUE(record.document["error_no"].IsInt());
        EXPECT_EQ(record.document["error_no"].GetInt(), numbers[i]);
    }
}

// n as the agent may pass it: nothing the file can give is read, and nothing
// is sent.
TEST_F(HostileNumberTest, LastLogRefusesCountsOutsideTheFile)
{
    const std::string log = "first line\nsecond line\nthird line\n";
    const std::string path = dir().write("data/data." + std::to_string(Fake().dayOfWeek), log);
    // Some values are chosen for what a cut to 32 bits would make of them: 4294967296 + 10 would
    // become 10, a count this file can give. The log has 34 bytes, so the last entry, 35, is the
    // smallest count that is too large.
    const long counts[] = {0,
                           -1,
                           LONG_MIN,
                           -2147483648L,
                           INT32_MAX,
                           2147483648L,
                           4294967296L + 10,
                           LONG_MAX,
                           static_cast<long>(log.size()) + 1};
    for (const long n : counts) {
        SCOPED_TRACE(n);
        Fake().ClearRecordings();
        EXPECT_FALSE(CReportError::SendLastLog(n));
        EXPECT_EQ(CReportError::ReadFileFromTail(path, n), "");
        EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    }

    // The whole file is a count the file can give.
    EXPECT_EQ(CReportError::ReadFileFromTail(path, static_cast<long>(log.size())),
              "second line\nthird line\n");
    // Asking for all 34 bytes sends 23, because the tail starts after the first newline it
    // contains and "first line" is dropped even though it was read whole.
    EXPECT_TRUE(CReportError::SendLastLog(static_cast<long>(log.size())));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);
    EXPECT_EQ(Parsed(PostedRecord()).String("logdata"),
              zub::CAlgorithmUtil::toBase64("second line\nthird line\n"));
}

}  // namespace

namespace {

class HostileCachePathTest : public ContractTest {};

// The check itself refuses a path that the file operations would read only
// up to its NUL byte, whatever the host's file operations make of it.
TEST_F(HostileCachePathTest, PathCutShortByNulIsRejectedByTheCheck)
{
    // Taken as a whole, the string climbs out through the ".." parts and ends at a valid cache
    // file. Taken as a C string it ends at the NUL and names the victim file. The NUL is added as
    // a counted string because a literal would lose it.
    const std::string outside = dir().write("outside/victim", "precious");
    const std::string path = outside + std::string(1, '\0') + "/../../../../../../../../.." +
                             appDir() + "/MonitorSelfKill.log";

    EXPECT_FALSE(
        CReportError::CacheKillSelfInfo(path, "info", CReportError::KILL_SELF_UNSPECIFIED));
    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(path));
    // The logged path also ends at the NUL, so the message names the file that the system calls
    // would have reached.
    const std::vector<std::string> expected = {
        "cache killself info rejected invalid path:" + outside,
        "report cached killself info rejected invalid path:" + outside,
    };
    EXPECT_EQ(Fake().LogMessages(), expected);
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_EQ(TempDir::read(outside), "precious");
}

}  // namespace
