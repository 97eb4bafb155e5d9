/*
 * These tests pin down how a kill-self report is built, encrypted and posted, down to the bytes of
 * its JSON record. SetUp() stages the fake host's answers, a test calls the builder or a sender,
 * and the record is then decrypted from the post buffer or the recorded post and compared as text
 * or through ParseKillSelf(). The tests share the fake, which supplies the host data and records
 * the calls made to the cipher, the HTTP client and the log. Settings that decide which objects
 * exist have to be made before Reset(), while plain answers can be changed at any point before the
 * call under test.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "KillSelfRecord.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

// The order is part of the contract: ParseKillSelf() compares the names it met with this whole
// list, so a missing, extra, repeated or moved member fails.
const std::vector<std::string> kMemberOrder = {
    "client_name", "client_ip", "client_version", "kill_reason",
    "kill_info",   "type",      "uuid",           "backtrace_info",
};

// The cast lets a case use any number it needs, such as -1 or INT32_MAX, without tying the tests
// to named enumerators.
CReportError::_enKillSelf Reason(int32_t value)
{
    return static_cast<CReportError::_enKillSelf>(value);
}

// The members of a kill-self record in their order, strictly parsed: every
// member a string except "kill_reason", an integer.
struct ParsedKillSelf {
    std::vector<std::string> names;
    std::string clientName, clientIp, clientVersion, killInfo, type, uuid, backtraceInfo;
    int64_t killReason = 0;
};

// Failures are recorded with non-fatal checks because gtest's ASSERT macros cannot be used in a
// function that returns a value. A caller therefore goes on with whatever was parsed: empty
// strings and 0 if the text was no object.
ParsedKillSelf ParseKillSelf(const std::string& text)
{
    ParsedKillSelf parsed;
    rapidjson::Document document;
    // The flag makes RapidJSON reject invalid UTF-8, which it otherwise accepts. Passing the size
    // has it read the whole text, so anything but blanks after the object is a parse error.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    // Iterating members is only valid on an object; returning here keeps a bad record from
    // tripping RapidJSON's own assertion and ending the whole run.
    if (document.HasParseError() || !document.IsObject()) {
        ADD_FAILURE() << "not an object: " << text;
        return parsed;
    }
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::string name = member->name.GetString();
        // The name is noted before the type is checked, so a member of the wrong type still takes
        // its place in the order check and is reported once, for its type.
        parsed.names.push_back(name);
        if (name == "kill_reason") {
            EXPECT_TRUE(member->value.IsInt()) << "kill_reason must be a JSON integer: " << text;
            // GetInt() requires an int value, so after a failed expectation the read is skipped
            // and killReason stays 0.
            if (member->value.IsInt()) {
                parsed.killReason = member->value.GetInt();
            }
            continue;
        }
        EXPECT_TRUE(member->value.IsString()) << name << " must be a string: " << text;
        if (!member->value.IsString()) {
            continue;
        }
        // Taking the length from the value keeps text behind an embedded NUL, which a plain C
        // string would cut off.
        const std::string value(member->value.GetString(), member->value.GetStringLength());
        if (name == "client_name")
            parsed.clientName = value;
        if (name == "client_ip")
            parsed.clientIp = value;
        if (name == "client_version")
            parsed.clientVersion = value;
        if (name == "kill_info")
            parsed.killInfo = value;
        if (name == "type")
            parsed.type = value;
        if (name == "uuid")
            parsed.uuid = value;
        if (name == "backtrace_info")
            parsed.backtraceInfo = value;
    }
    EXPECT_EQ(parsed.names, kMemberOrder) << text;
    return parsed;
}

class KillSelfReportTest : public ContractTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first so that the answers staged next are the ones in force when
        // the test body starts.
        ContractTest::SetUp();
        StageHost();
    }

    // A configuration with every answer present.
    static void StageHost()
    {
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().machineUuid = {true, "4f1c-uuid"};
        Fake().sysInfo = "Linux 6.1.0 x86_64";
        Fake().clientVersion = {true, "5.2.1"};
    }

    // Recreates the thread monitor, which the fake builds only at Reset().
    static void WithThreadMonitor(const std::string& threads, uint32_t count)
    {
        // The flag has to be set before Reset(), which is where the monitor gets built. The host
        // is staged again afterwards, and the thread answers come last, so none of them depends on
        // what Reset() leaves behind.
        Fake().monitorPresent = true;
        Fake().Reset();
        StageHost();
        Fake().threadsInfo = threads;
        Fake().threadCount = count;
    }
};

TEST_F(KillSelfReportTest, ExactRecordAndEnvelopeForAKnownHost)
{
    // The old content shows that the builder replaces the buffer instead of appending to it.
    std::string postBuffer = "stale";
    ASSERT_TRUE(CReportError::BuildKillSelfPostBuffer("watchdog timeout", Reason(7),
                                                      "korvalinmonitor", "5.2.1",
                                                      "  #0 main\n#1 start\t\n", postBuffer));

    const std::string expected =
        R"({"client_name":"korvalinmonitor","client_ip":"10.20.30.40","client_version":"5.2.1",)"
        R"("kill_reason":7,"kill_info":"watchdog timeout Linux 6.1.0 x86_64","type":"killself",)"
        R"("uuid":"4f1c-uuid","backtrace_info":"#0 main\n#1 start"})";
    // The kill text and the system information are joined by one blank, and the backtrace loses
    // its outer blanks but keeps the inner line break. In the raw string that break is the two
    // characters of the JSON escape.
    EXPECT_EQ(RecordOf(postBuffer), expected);
    EXPECT_EQ(postBuffer, "{\"version\":1,\"data\":\"" + FakeSealedHex(expected) + "\"}");

    // The cipher must see the plain record exactly once, as its second argument after the key; the
    // envelope is put around its output and is never encrypted itself.
    const auto cipherCalls = Fake().CallsTo("xxAesEncrypt");
    ASSERT_EQ(cipherCalls.size(), 1u);
    EXPECT_EQ(cipherCalls[0].args[0], kPayloadKey);
    EXPECT_EQ(cipherCalls[0].args[1], expected);
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u) << "building posts nothing";
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(KillSelfReportTest, EncryptedDataIsTheHexOfTheRecordAlone)
{
    std::string encrypted = "stale";
    // The short, distinct arguments show where each one lands: "a" is the name, "b" the version
    // and "c" the backtrace. The result has no envelope, so it can be opened directly.
    ASSERT_TRUE(BuildKillSelfEncryptData("", Reason(1), "a", "b", "c", encrypted));
    EXPECT_EQ(FakeOpenHex(encrypted),
              R"({"client_name":"a","client_ip":"10.20.30.40","client_version":"b",)"
              R"("kill_reason":1,"kill_info":" Linux 6.1.0 x86_64","type":"killself",)"
              R"("uuid":"4f1c-uuid","backtrace_info":"c"})");
}

// One row of the member table: the inputs, then what the parsed record and its raw text must
// contain.
struct MemberCase {
    // The name also becomes the gtest case name through CaseName(), so two rows must still differ
    // after their punctuation and blanks have turned into underscores.
    const char* name;
    std::string killInfo;
    int32_t reason;
    std::string backtrace;
    std::string sysInfo;
    // Expected.
    std::string killInfoMember;
    std::string backtraceMember;
    // Parsing undoes the escapes, so only a search in the raw text can show how a value was
    // written.
    const char* serialisedPart;  // a piece of the record's text, escapes included
};

const MemberCase kMemberCases[] = {
    {"empty kill text keeps the blank before the system information", "", 3, "bt",
     "Linux 6.1.0 x86_64", " Linux 6.1.0 x86_64", "bt", R"("kill_info":" Linux 6.1.0 x86_64")"},
    {"empty kill text and no system information give one blank", "", 3, "bt", "", " ", "bt",
     R"("kill_info":" ")"},
    {"no system information leaves the blank at the end", "oom", 3, "bt", "", "oom ", "bt",
     R"("kill_info":"oom ")"},
    {"blanks around the backtrace go, inner line breaks stay", "x", 3, " \t\r\n #0 a\n\n#1 b \r\n ",
     "", "x ", "#0 a\n\n#1 b", R"("backtrace_info":"#0 a\n\n#1 b")"},
    {"blank-only backtrace becomes empty", "x", 3, " \n\t ", "", "x ", "",
     R"("backtrace_info":"")"},
    {"quotes and backslashes in the texts are escaped", "say \"hi\" \\", 3, "a\tb", "",
     "say \"hi\" \\ ", "a\tb", R"("kill_info":"say \"hi\" \\ ")"},
    {"negative reason is a negative number", "x", -1, "", "", "x ", "", R"("kill_reason":-1,)"},
    {"smallest reason", "x", INT32_MIN, "", "", "x ", "", R"("kill_reason":-2147483648,)"},
    {"largest reason", "x", INT32_MAX, "", "", "x ", "", R"("kill_reason":2147483647,)"},
    {"zero reason", "x", 0, "", "", "x ", "", R"("kill_reason":0,)"},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of MemberCase;
// without it a failure would dump the raw bytes of the row.
void PrintTo(const MemberCase& c, std::ostream* os)
{
    *os << c.name;
}

class KillSelfMemberTest : public KillSelfReportTest,
                           public ::testing::WithParamInterface<MemberCase> {};

TEST_P(KillSelfMemberTest, RecordMembers)
{
    const MemberCase& c = GetParam();
    // This overrides the system information staged by SetUp(), so a row with an empty string
    // really runs without any.
    Fake().sysInfo = c.sysInfo;

    std::string postBuffer;
    ASSERT_TRUE(CReportError::BuildKillSelfPostBuffer(c.killInfo, Reason(c.reason), "agent", "1.0",
                                                      c.backtrace, postBuffer));
    const std::string record = RecordOf(postBuffer);
    const ParsedKillSelf parsed = ParseKillSelf(record);
    EXPECT_EQ(parsed.killInfo, c.killInfoMember);
    EXPECT_EQ(parsed.backtraceInfo, c.backtraceMember);
    EXPECT_EQ(parsed.killReason, c.reason);
    EXPECT_EQ(parsed.type, "killself");
    EXPECT_NE(record.find(c.serialisedPart), std::string::npos) << record;
}

// gtest accepts only letters, digits and underscores in a parameter name, so "zero reason" becomes
// "zero_reason".
std::string CaseName(const ::testing::TestParamInfo<MemberCase>& param)
{
    std::string name;
    for (const char* p = param.param.name; *p != '\0'; ++p) {
        // A negative char passed to isalnum() is undefined behaviour, hence the cast to unsigned
        // char.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, KillSelfMemberTest, ::testing::ValuesIn(kMemberCases), CaseName);

TEST_F(KillSelfReportTest, IdentityFromTheLocalFallbackWhenTheConfigurationHasNone)
{
    Fake().identityIp = {false, ""};
    // The loopback address stands first, so code that simply took the first entry of the list
    // would fail here.
    Fake().localIpList = {"127.0.0.1", "10.9.8.7"};
    std::string postBuffer;
    ASSERT_TRUE(
        CReportError::BuildKillSelfPostBuffer("x", Reason(1), "agent", "1.0", "", postBuffer));
    EXPECT_EQ(ParseKillSelf(RecordOf(postBuffer)).clientIp, "10.9.8.7");
}

TEST_F(KillSelfReportTest, FiveArgumentFormPostsWhatTheBuilderBuilds)
{
    std::string built;
    ASSERT_TRUE(CReportError::BuildKillSelfPostBuffer("disk full", Reason(4), "quillo", "5.2.1",
                                                      " #0 f ", built));
    // Clearing the recordings leaves only the calls of the send below. The body can be compared
    // with the built one because equal inputs give an equal record and ciphertext.
    Fake().ClearRecordings();

    ASSERT_TRUE(
        CReportError::SendKillSelfInfo("disk full", Reason(4), "quillo", "5.2.1", " #0 f "));
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].args[0], kUrl);
    EXPECT_EQ(posts[0].args[1], built);
    EXPECT_EQ(posts[0].args[2], "30000");
    EXPECT_EQ(posts[0].args[3], "1");
    EXPECT_EQ(posts[0].args[4], "1");
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(KillSelfReportTest, FailedPostIsFalseAndNotRetried)
{
    Fake().httpResult = false;
    EXPECT_FALSE(CReportError::SendKillSelfInfo("x", Reason(1), "agent", "1.0", ""));
    EXPECT_FALSE(CReportError::SendKillSelfInfo("x", Reason(1)));
    // Two calls, one of each form, and two posts: a retry in either form would raise the count.
    EXPECT_EQ(Fake().CountOf("HttpPost"), 2u);
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(KillSelfReportTest, CipherRefusalBuildsNothingAndPostsNothing)
{
    Fake().cipherRefuses = true;
    // The quotes make the old text unlike anything the builder could plausibly produce, so the
    // comparison shows that a failed build does not write to the caller's buffer.
    std::string postBuffer = "untouched \"text\"";
    EXPECT_FALSE(
        CReportError::BuildKillSelfPostBuffer("x", Reason(1), "agent", "1.0", "bt", postBuffer));
    EXPECT_EQ(postBuffer, "untouched \"text\"");

    std::string encrypted = "untouched";
    EXPECT_FALSE(BuildKillSelfEncryptData("x", Reason(1), "agent", "1.0", "bt", encrypted));
    EXPECT_EQ(encrypted, "untouched");

    EXPECT_FALSE(CReportError::SendKillSelfInfo("x", Reason(1), "agent", "1.0", "bt"));
    EXPECT_FALSE(CReportError::SendKillSelfInfo("x", Reason(1)));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    // There were four attempts, two builds and two sends. The check is a lower bound, so it allows
    // an attempt to call the cipher more than once.
    EXPECT_GE(Fake().CountOf("xxAesEncrypt"), 4u) << "every attempt reached the cipher";
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(KillSelfReportTest, TwoArgumentFormGathersNameVersionAndTrimmedThreads)
{
    // The trim works on the whole text, not on each line: the outer breaks and blanks go, while
    // the line break and tab between the two threads stay. The staged count of 9 differs from the
    // 0 that the caller must pass in.
    WithThreadMonitor("\n  thread 1 main\n\tthread 2 worker \n\n", 9);
    Fake().appFileName = "korvalinmonitor";

    ASSERT_TRUE(CReportError::SendKillSelfInfo("cpu over limit", Reason(-5)));

    const auto threadCalls = Fake().CallsTo("GetThreadsInfo");
    ASSERT_EQ(threadCalls.size(), 1u);
    EXPECT_EQ(threadCalls[0].args[0], "count=0") << "the count is set to 0 before the call";

    const ParsedKillSelf parsed = ParseKillSelf(PostedRecord(0));
    EXPECT_EQ(parsed.clientName, "korvalinmonitor");
    EXPECT_EQ(parsed.clientIp, "10.20.30.40");
    EXPECT_EQ(parsed.clientVersion, "5.2.1");
    EXPECT_EQ(parsed.killReason, -5);
    EXPECT_EQ(parsed.killInfo, "cpu over limit Linux 6.1.0 x86_64");
    EXPECT_EQ(parsed.uuid, "4f1c-uuid");
    EXPECT_EQ(parsed.backtraceInfo, "thread 1 main\n\tthread 2 worker");
    EXPECT_EQ(Fake().CountOf("HttpPost"), 1u);
}

TEST_F(KillSelfReportTest, TwoArgumentFormWithoutThreadMonitorOrVersionStillSends)
{
    // A version that was read successfully but is empty is sent as it is. No monitor was requested
    // here, so the backtrace is empty and GetThreadsInfo must not be called at all.
    Fake().clientVersion = {true, ""};
    ASSERT_TRUE(CReportError::SendKillSelfInfo("x", Reason(2)));
    const ParsedKillSelf parsed = ParseKillSelf(PostedRecord(0));
    EXPECT_EQ(parsed.backtraceInfo, "");
    EXPECT_EQ(parsed.clientVersion, "");
    EXPECT_EQ(parsed.clientName, Fake().appFileName);
    EXPECT_EQ(Fake().CountOf("GetThreadsInfo"), 0u);
}

TEST_F(KillSelfReportTest, FailedVersionReadLeavesWhatItWrote)
{
    // The version read's flag is not consulted.
    Fake().clientVersion = {false, "5.2.0-partial"};
    ASSERT_TRUE(CReportError::SendKillSelfInfo("x", Reason(2)));
    EXPECT_EQ(ParseKillSelf(PostedRecord(0)).clientVersion, "5.2.0-partial");
}

TEST_F(KillSelfReportTest, WithoutConfigurationObjectTheReportIsStillSent)
{
    // As with the thread monitor, the flag takes effect at Reset(). The host is not staged again,
    // and the record then carries a substitute identity and an empty version instead of the send
    // failing.
    Fake().configPresent = false;
    Fake().Reset();
    ASSERT_TRUE(CReportError::SendKillSelfInfo("x", Reason(2)));
    const ParsedKillSelf parsed = ParseKillSelf(PostedRecord(0));
    EXPECT_EQ(parsed.clientVersion, "");
    EXPECT_EQ(parsed.clientIp, "vexil_00_00");
}

TEST_F(KillSelfReportTest, RepeatedReportsPostTwiceAndLeaveTheReportGateAlone)
{
    constexpr int64_t kGateSetAt = 1700000000;
    Fake().SetNow(kGateSetAt);
    SetReportError("earlier error");
    // False means suppressed and true means free to report. Both checks prove that the gate is
    // active before the sends, without which the later ones would show nothing.
    ASSERT_FALSE(IsReportError("earlier error"));
    ASSERT_TRUE(IsReportError("same kill"));

    // The sends happen inside the 3600 s window. Had they renewed the gate's time, the old entry
    // would last until 6600 s after the start and the final check at 3601 s would fail.
    Fake().SetNow(kGateSetAt + 3000);
    EXPECT_TRUE(CReportError::SendKillSelfInfo("same kill", Reason(1), "agent", "1.0", "bt"));
    EXPECT_TRUE(CReportError::SendKillSelfInfo("same kill", Reason(1), "agent", "1.0", "bt"));
    EXPECT_TRUE(CReportError::SendKillSelfInfo("same kill", Reason(1)));
    EXPECT_TRUE(CReportError::SendKillSelfInfo("same kill", Reason(1)));

    ASSERT_EQ(Fake().CountOf("HttpPost"), 4u);
    // Posts are compared only within one form, because the two-argument form gathers its own name,
    // version and backtrace.
    EXPECT_EQ(PostedBody(0), PostedBody(1));
    EXPECT_EQ(PostedBody(2), PostedBody(3));

    // Text and time of the gate are both as they were: the old entry still
    // suppresses, and expires 3600 s after it was set, not after the reports.
    EXPECT_FALSE(IsReportError("earlier error"));
    EXPECT_TRUE(IsReportError("same kill"));
    Fake().SetNow(kGateSetAt + 3601);
    EXPECT_TRUE(IsReportError("earlier error"));
}

}  // namespace
