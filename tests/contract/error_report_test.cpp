/*
 * Checks what CReportError::SendErrInfo posts, returns and logs while the host answers, clock,
 * cipher and HTTP layer are fakes. The fixture stages fixed host answers and fills the repeat gate
 * with a marker text; a test then sends a text and compares the recorded post with the expected
 * record. The gate outlives a single call: a successful post puts its text there, which holds back
 * a repeat. Loops over cases therefore refill the gate before each case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FlatRecord.h"
#include "ReportError.h"
#include "vexilCommon/Config.h"

namespace {

constexpr const char* kUuid = "4c4c4544-0042-3510-8052-b3c04f4e4e31";
constexpr const char* kRepeatLog = "do not report repeat error in 1h : ";
constexpr int64_t kBase = 1700000000;

// The order counts, since the whole list is compared with the parsed names. A member added before
// error_no or logdata also shifts the fixed indexes 4 and 6 used below.
const std::vector<std::string> kErrorMembers = {
    "type", "vm_id", "app_name", "identity_ip", "error_no", "app_version", "logdata", "uuid"};

CReportError::_enErrNo ErrNo(int32_t value)
{
    return static_cast<CReportError::_enErrNo>(value);
}

class ErrorReportTest : public ContractTest {
protected:
    // ForgetGate goes last because it ends by clearing the recordings, so a test body starts with
    // nothing recorded.
    void SetUp() override
    {
        ContractTest::SetUp();
        KnownConfiguration();
        ForgetGate();
    }

    static void KnownConfiguration()
    {
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().clientVersion = {true, "3.2.1"};
        Fake().machineUuid = {true, kUuid};
        Fake().appFileName = "vexil-agent";
    }

    // Leaves the gate holding a text no test sends, with the clock at kBase.
    static void ForgetGate()
    {
        // The clock comes first, so the gate is filled at kBase and not at a time GateCases left
        // up to 7202 seconds later.
        Fake().SetNow(kBase);
        SetReportError("\x7f gate holds nothing a test sends");
        Fake().ClearRecordings();
    }

    // Both arguments arrive in their JSON form: errNoText goes in unquoted, and logdataJson must
    // already be escaped, because it is put between quotes unchanged.
    static std::string ExpectedRecord(const std::string& errNoText, const std::string& logdataJson)
    {
        return R"({"type":"err_log","vm_id":"","app_name":"vexil-agent",)"
               R"("identity_ip":"10.20.30.40","error_no":)" +
               errNoText + R"(,"app_version":"3.2.1","logdata":")" + logdataJson + R"(","uuid":")" +
               kUuid + R"("})";
    }
};

TEST_F(ErrorReportTest, ExactRecordForAKnownConfiguration)
{
    ASSERT_TRUE(CReportError::SendErrInfo("disk full", ErrNo(17)));
    EXPECT_EQ(PostedRecord(),
              R"({"type":"err_log","vm_id":"","app_name":"vexil-agent",)"
              R"("identity_ip":"10.20.30.40","error_no":17,"app_version":"3.2.1",)"
              R"("logdata":"disk full","uuid":"4c4c4544-0042-3510-8052-b3c04f4e4e31"})");

    // Gate, identity, version, UUID, cipher, post: in this order and once each.
    std::vector<std::string> ops;
    for (const FakeCall& call : Fake().Calls()) {
        ops.push_back(call.op);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"GetIdentityIp", "GetClientVersion", "GetMachineUuid",
                                             "xxAesEncrypt", "HttpPost"}));
    EXPECT_EQ(Fake().CallsTo("xxAesEncrypt")[0].args[0], kPayloadKey);

    const FakeCall post = Fake().CallsTo("HttpPost")[0];
    EXPECT_EQ(post.args[0], kUrl);
    EXPECT_EQ(post.args[2], "30000");
    EXPECT_EQ(post.args[3], "1");
    EXPECT_EQ(post.args[4], "1");
    EXPECT_TRUE(Fake().LogLines().empty()) << "a posted report logs nothing";
    // IsReportError tells whether a text may go out, so false means a repeat would be held back.
    EXPECT_FALSE(IsReportError("disk full")) << "the gate holds the posted text";
}

struct RecordCase {
    const char* name;
    std::string errInfo;
    int32_t errNo;
    std::string errNoText;
    std::string logdataJson;
};

// The control byte row gives its length, 4, because a plain literal would end at the zero byte.
const RecordCase kRecordCases[] = {
    {"empty text", "", 0, "0", ""},
    {"negative number", "x", -5, "-5", "x"},
    {"smallest number", "x", std::numeric_limits<int32_t>::min(), "-2147483648", "x"},
    {"largest number", "x", std::numeric_limits<int32_t>::max(), "2147483647", "x"},
    {"last-log number", "x", 2, "2", "x"},
    {"quotes and backslashes", R"(say "hi" C:\dir\)", 1, "1", R"(say \"hi\" C:\\dir\\)"},
    {"line breaks and tabs", "one\ntwo\r\nthree\tend", 1, "1", R"(one\ntwo\r\nthree\tend)"},
    {"control bytes", std::string("a\0b\x01", 4), 1, "1", R"(a\u0000b\u0001)"},
    {"text kept as given, blanks included", "  padded  ", 1, "1", "  padded  "},
};

TEST_F(ErrorReportTest, RecordTable)
{
    for (const RecordCase& c : kRecordCases) {
        SCOPED_TRACE(c.name);
        // The gate compares texts, not error numbers: without the refill, x sent with the smallest
        // number would count as a repeat of x sent with -5, and nothing would be posted.
        ForgetGate();
        ASSERT_TRUE(CReportError::SendErrInfo(c.errInfo, ErrNo(c.errNo)));
        ASSERT_EQ(Fake().CountOf("HttpPost"), 1u);

        const std::string record = PostedRecord();
        EXPECT_EQ(record, ExpectedRecord(c.errNoText, c.logdataJson));
        EXPECT_EQ(record.find('\n'), std::string::npos) << "one line";

        const std::vector<FlatMember> members = ParseFlatRecord(record);
        EXPECT_EQ(MemberNames(members), kErrorMembers);
        for (const FlatMember& member : members) {
            EXPECT_EQ(member.kind,
                      member.name == "error_no" ? FlatMember::kInt : FlatMember::kString)
                << member.name;
        }
        // Guards the fixed indexes below against a shorter list.
        ASSERT_EQ(members.size(), kErrorMembers.size());
        EXPECT_EQ(members[4].number, c.errNo);
        EXPECT_EQ(members[6].text, c.errInfo);
    }
}

// The three failed reads end differently: the identity falls back to the first usable local
// address, passing over loopback, the version stays empty, and the UUID becomes the agent's own.
TEST_F(ErrorReportTest, HostReadsThatGiveNothing)
{
    Fake().identityIp = {false, ""};
    Fake().localIpList = {"127.0.0.1", "10.9.8.7"};
    Fake().clientVersion = {false, ""};
    Fake().machineUuid = {false, ""};

    ASSERT_TRUE(CReportError::SendErrInfo("e", ErrNo(3)));
    const std::vector<FlatMember> members = ParseFlatRecord(PostedRecord());
    EXPECT_EQ(MemberNames(members), kErrorMembers);
    EXPECT_EQ(StringMember(members, "identity_ip"), "10.9.8.7");
    EXPECT_EQ(StringMember(members, "app_version"), "");
    EXPECT_EQ(StringMember(members, "uuid"), Fake().vexilUuid);
    EXPECT_EQ(StringMember(members, "vm_id"), "");
}

// The identity fallback's NewInstance creates the configuration object, so the
// version and UUID reads that follow go through that fresh object.
TEST_F(ErrorReportTest, NoConfigurationObjectAtAll)
{
    // Reset must follow the flag to take the object away. The answers staged in SetUp go as well,
    // so the record has an empty version, not 3.2.1.
    Fake().configPresent = false;
    Fake().Reset();
    ForgetGate();
    Fake().localIpList = {"127.0.0.1", "10.1.2.3"};
    ASSERT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);

    ASSERT_TRUE(CReportError::SendErrInfo("no configuration", ErrNo(5)));
    EXPECT_EQ(PostedRecord(),
              R"({"type":"err_log","vm_id":"","app_name":"vexil-agent","identity_ip":"10.1.2.3",)"
              R"("error_no":5,"app_version":"","logdata":"no configuration",)"
              R"("uuid":"00000000-0000-4000-8000-00000000cafe"})");
    EXPECT_EQ(Fake().CountOf("GetIdentityIp"), 0u);
    EXPECT_EQ(Fake().CountOf("GetLocalIpList"), 1u);
    EXPECT_EQ(Fake().CountOf("GetVexilUuid"), 1u);
    EXPECT_NE(CSingleton<CConfig>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, 1);
}

// A suppressed repeat has expectedResult true and posted false, since holding it back counts as
// success; a failed post has the two reversed.
struct GateStep {
    const char* text;
    int32_t errNo;
    int64_t at;  // seconds after kBase
    bool httpResult;
    bool expectedResult;
    bool posted;  // a post was attempted
};

struct GateCase {
    const char* name;
    std::vector<GateStep> steps;
};

// The gate holds one text, so in A B A the post of B lets A out again. Its time moves only with a
// successful post. Were it renewed by the repeat held back at 3000, the send at 3601 would be just
// 601 seconds later and held back too. After the repost that fails at 3601, the send at 3602 is
// still measured from 0 and goes out; 7202 is then exactly 3600 later and is held back.
const GateCase kGateCases[] = {
    {"repeat within the hour", {{"A", 1, 0, true, true, true}, {"A", 1, 10, true, true, false}}},
    {"failed post leaves the gate",
     {{"A", 1, 0, false, false, true}, {"A", 1, 1, true, true, true}}},
    {"A B A all posted",
     {{"A", 1, 0, true, true, true}, {"B", 1, 1, true, true, true}, {"A", 1, 2, true, true, true}}},
    {"other error number still suppressed",
     {{"A", 1, 0, true, true, true}, {"A", 2, 5, true, true, false}}},
    {"3600 s suppressed, 3601 s posted, measured from the post",
     {{"A", 1, 0, true, true, true},
      {"A", 1, 3000, true, true, false},
      {"A", 1, 3600, true, true, false},
      {"A", 1, 3601, true, true, true}}},
    {"failed post of another text keeps the earlier one",
     {{"A", 1, 0, true, true, true},
      {"B", 1, 1, false, false, true},
      {"A", 1, 2, true, true, false}}},
    {"failed repost keeps the earlier time",
     {{"A", 1, 0, true, true, true},
      {"A", 1, 3601, false, false, true},
      {"A", 1, 3602, true, true, true},
      {"A", 1, 7202, true, true, false}}},
};

TEST_F(ErrorReportTest, GateCases)
{
    for (const GateCase& gateCase : kGateCases) {
        SCOPED_TRACE(gateCase.name);
        ForgetGate();
        for (const GateStep& step : gateCase.steps) {
            SCOPED_TRACE(std::string(step.text) + " at " + std::to_string(step.at));
            // Cleared for each step, not for each case, so the post count below is 0 or 1.
            Fake().ClearRecordings();
            Fake().SetNow(kBase + step.at);
            Fake().httpResult = step.httpResult;

            EXPECT_EQ(CReportError::SendErrInfo(step.text, ErrNo(step.errNo)), step.expectedResult);

            const auto posts = Fake().CallsTo("HttpPost");
            ASSERT_EQ(posts.size(), step.posted ? 1u : 0u);
            if (step.posted) {
                const std::vector<FlatMember> members = ParseFlatRecord(RecordOf(posts[0].args[1]));
                EXPECT_EQ(StringMember(members, "logdata"), step.text);
                ASSERT_EQ(members.size(), kErrorMembers.size());
                EXPECT_EQ(members[4].number, step.errNo);
                EXPECT_TRUE(Fake().LogLines().empty());
                continue;
            }
            // A repeat reads no host value and only logs.
            EXPECT_TRUE(Fake().Calls().empty());
            const auto lines = Fake().LogLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 3);
            EXPECT_EQ(lines[0].source, "ReportError");
            EXPECT_EQ(lines[0].message, kRepeatLog + std::string(step.text));
        }
    }
}

TEST_F(ErrorReportTest, RepeatLogCarriesTheTextNotAFormat)
{
    // Taken as a printf format, this text would ask for arguments nobody passes, and %n would
    // write through one; the log line must hold it unchanged.
    const std::string text = "100% done %s %n %d";
    ASSERT_TRUE(CReportError::SendErrInfo(text, ErrNo(1)));
    Fake().ClearRecordings();
    ASSERT_TRUE(CReportError::SendErrInfo(text, ErrNo(1)));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_EQ(Fake().LogMessages(), std::vector<std::string>{kRepeatLog + text});
}

TEST_F(ErrorReportTest, FailuresPostNothingMoreAndLeaveTheGate)
{
    // posts shows where a send stops: a refusing cipher or a missing server ends it before the
    // HTTP call, while a failing post is tried once and not repeated.
    const struct {
        const char* name;
        bool cipherRefuses;
        bool serverConfigured;
        bool httpResult;
        size_t posts;
    } cases[] = {
        {"cipher refuses", true, true, true, 0},
        {"no report server", false, false, true, 0},
        {"post fails", false, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetGate();
        Fake().cipherRefuses = c.cipherRefuses;
        Fake().httpResult = c.httpResult;
        WriteReportSettings(std::string(c.serverConfigured ? "server = 127.0.0.1:18080\n" : "") +
                            "payload_key = K3y!pa55\n");

        EXPECT_FALSE(CReportError::SendErrInfo("failing", ErrNo(9)));
        EXPECT_EQ(Fake().CountOf("HttpPost"), c.posts);
        EXPECT_TRUE(Fake().LogLines().empty());
        EXPECT_TRUE(IsReportError("failing")) << "the gate is not touched";

        // Removes the cause of failure but touches neither gate nor clock. The second send falls
        // in the same second, so it could not go out had the failed one been stored.
        Fake().cipherRefuses = false;
        Fake().httpResult = true;
        WriteReportSettings("server = 127.0.0.1:18080\npayload_key = K3y!pa55\n");
        Fake().ClearRecordings();
        EXPECT_TRUE(CReportError::SendErrInfo("failing", ErrNo(9)));
        EXPECT_EQ(Fake().CountOf("HttpPost"), 1u) << "the same text goes at once";
    }
}

}  // namespace
