/*
 * Checks the record that CReportError::SendCrashInfo posts: the order and text of its members, the
 * thread and address text added to the backtrace, and the outcome when the cipher, the post or the
 * host reads fail. Each test sets answers on the shared Fake(), makes the call and reads the
 * result back through PostedRecord() and the recorded calls. Tests that loop over cases reset the
 * fake or clear its recordings first, since posts of an earlier case would otherwise be counted
 * again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContractTest.h"
#include "FlatRecord.h"
#include "ReportError.h"
#include "vexilCommon/Config.h"

namespace {

// Begins with a line break of its own. The expected texts put another before it, which leaves a
// blank line above the header when the text before has no final line break.
constexpr const char* kHeader = "\nHost Ip List:\n";
constexpr int64_t kBase = 1700000000;

// The order matters: MemberNames keeps the serialised order and the vectors are compared element
// by element, so a moved member fails as well as a missing one.
const std::vector<std::string> kCrashMembers = {
    "client_name", "client_ip", "client_version", "type", "crash_info", "uuid", "backtrace_info"};

// Gives every test the same host answers, so that an expected record can be written out in full.
class CrashReportTest : public ContractTest {
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        KnownConfiguration();
    }

    // monitorPresent takes effect at Reset, which clears every answer.
    static void RestartWithMonitor(bool present)
    {
        Fake().monitorPresent = present;
        Fake().Reset();
        // Has to follow Reset, which would wipe these answers.
        KnownConfiguration();
    }

    static void KnownConfiguration()
    {
        // The flag says whether the read succeeds, the text is what it yields.
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().clientVersion = {true, "3.2.1"};
        Fake().machineUuid = {true, "machine-uuid"};
        Fake().sysInfo = "Linux 6.1 x86_64";
        Fake().localIpList = {"127.0.0.1", "10.20.30.40", "0.0.0.0", "192.168.1.7"};
        Fake().appFileName = "vexil-agent";
    }
};

TEST_F(CrashReportTest, ExactRecordKeepsTheBacktraceByteForByte)
{
    // Blanks at both ends, quotes, a backslash, a tab and line breaks: trimming or escaping twice
    // would change at least one of them.
    const std::string backtrace = "  #0 main () at a.cpp:1\n#1 \"start\" \\ \t  \n ";
    ASSERT_TRUE(CReportError::SendCrashInfo("segv", backtrace, false));
    // In the raw strings \n and \t are two characters each, the JSON escapes as they appear in the
    // record. The parsed comparison further down turns them back into the original bytes.
    EXPECT_EQ(PostedRecord(),
              R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"3.2.1",)"
              R"("type":"clientcrash","crash_info":"segv Linux 6.1 x86_64","uuid":"machine-uuid",)"
              R"("backtrace_info":"  #0 main () at a.cpp:1\n#1 \"start\" \\ \t  \n "})");

    const std::vector<FlatMember> members = ParseFlatRecord(PostedRecord());
    EXPECT_EQ(MemberNames(members), kCrashMembers);
    for (const FlatMember& member : members) {
        EXPECT_EQ(member.kind, FlatMember::kString) << member.name;
    }
    EXPECT_EQ(StringMember(members, "backtrace_info"), backtrace);
    EXPECT_EQ(Fake().CountOf("GetThreadsInfo"), 0u);
    EXPECT_EQ(Fake().CountOf("GetLocalIpList"), 0u) << "no host IP list without host info";

    const FakeCall post = Fake().CallsTo("HttpPost")[0];
    EXPECT_EQ(post.args[0], kUrl);
    // The time-out of a crash report; a dump upload is given 300000 here.
    EXPECT_EQ(post.args[2], "30000");
    EXPECT_EQ(post.args[3], "1");
    EXPECT_EQ(post.args[4], "1");
    EXPECT_EQ(Fake().CallsTo("xxAesEncrypt")[0].args[0], kPayloadKey);
    EXPECT_TRUE(Fake().LogLines().empty());
}

// One call and the whole backtrace_info it must produce. With listOk false the address read fails,
// and what list holds must not be used.
struct CrashTextCase {
    const char* name;
    bool withHostInfo;
    bool monitor;
    std::string threads;
    bool listOk;
    std::vector<std::string> list;
    std::string backtrace;
    std::string expected;
};

// With host info the expected text is the backtrace, the thread text with nothing in between, a
// line break, kHeader, and each usable address with a blank before it. Backtrace "#0 f", threads
// "t\n" and a failed address read give "#0 ft\n\n\nHost Ip List:\n". Without host info the
// backtrace stays as it is, even though a monitor and addresses are at hand.
const CrashTextCase kCrashTextCases[] = {
    {"without host info, monitor present",
     false,
     true,
     "thread 1\n",
     true,
     {"10.1.2.3"},
     " #0 f ",
     " #0 f "},
    {"without monitor",
     true,
     false,
     "",
     true,
     {"127.0.0.1", "10.1.2.3", "192.168.1.7"},
     "#0 f\n",
     std::string("#0 f\n") + "\n" + kHeader + " 10.1.2.3 192.168.1.7"},
    {"thread text directly after the backtrace",
     true,
     true,
     "thread 1 run\nthread 2 wait\n",
     true,
     {"10.1.2.3"},
     "#0 f",
     std::string("#0 fthread 1 run\nthread 2 wait\n") + "\n" + kHeader + " 10.1.2.3"},
    {"monitor with empty thread text",
     true,
     true,
     "",
     true,
     {"10.1.2.3"},
     "#0 f",
     std::string("#0 f") + "\n" + kHeader + " 10.1.2.3"},
    {"no usable address",
     true,
     false,
     "",
     true,
     {"127.0.0.1", "0.0.0.0"},
     "#0 f",
     std::string("#0 f") + "\n" + kHeader},
    {"no address list",
     true,
     true,
     "t\n",
     false,
     {"10.1.2.3"},
     "#0 f",
     std::string("#0 ft\n") + "\n" + kHeader},
    {"empty backtrace",
     true,
     false,
     "",
     true,
     {"10.1.2.3"},
     "",
     std::string("\n") + kHeader + " 10.1.2.3"},
};

TEST_F(CrashReportTest, CrashTextTable)
{
    for (const CrashTextCase& c : kCrashTextCases) {
        SCOPED_TRACE(c.name);
        // Comes before the answers below, because it resets the fake.
        RestartWithMonitor(c.monitor);
        Fake().threadsInfo = c.threads;
        Fake().threadCount = 7;
        Fake().localIpListOk = c.listOk;
        Fake().localIpList = c.list;

        ASSERT_TRUE(CReportError::SendCrashInfo("segv", c.backtrace, c.withHostInfo));
        const std::vector<FlatMember> members = ParseFlatRecord(PostedRecord());
        EXPECT_EQ(MemberNames(members), kCrashMembers);
        EXPECT_EQ(StringMember(members, "backtrace_info"), c.expected);
        // The client's address stays the configured one, whatever the local address list says.
        EXPECT_EQ(StringMember(members, "client_ip"), "10.20.30.40");

        const auto threadCalls = Fake().CallsTo("GetThreadsInfo");
        // Thread text is asked for once, and only when host info is wanted and a monitor exists.
        ASSERT_EQ(threadCalls.size(), c.withHostInfo && c.monitor ? 1u : 0u);
        if (!threadCalls.empty()) {
            EXPECT_EQ(threadCalls[0].args[0], "null") << "the count pointer is null";
        }
    }
}

// The blank between the two texts is there even when one or both are empty, and neither text is
// trimmed.
TEST_F(CrashReportTest, CrashInfoIsTextBlankSystemInformation)
{
    const struct {
        std::string crashInfo;
        std::string sysInfo;
        std::string expected;
    } cases[] = {
        {"", "", " "},
        {"", "Linux 6.1", " Linux 6.1"},
        {"segv", "", "segv "},
        {" segv\n", "Linux\n6.1 ", " segv\n Linux\n6.1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Drops the previous case's post but keeps the host answers from SetUp, so PostedRecord()
        // is this case's.
        Fake().ClearRecordings();
        Fake().sysInfo = c.sysInfo;
        ASSERT_TRUE(CReportError::SendCrashInfo(c.crashInfo, "#0 f", false));
        EXPECT_EQ(StringMember(ParseFlatRecord(PostedRecord()), "crash_info"), c.expected);
    }
}

// Crash reports bypass the gate that SetReportError and IsReportError work with. Two equal calls
// both post, the text stored beforehand is still held back, and "segv" is not known to the gate
// afterwards.
TEST_F(CrashReportTest, IdenticalCallsPostTwiceAndLeaveTheGate)
{
    Fake().SetNow(kBase);
    SetReportError("gate text");
    Fake().ClearRecordings();

    ASSERT_TRUE(CReportError::SendCrashInfo("segv", "#0 f", true));
    ASSERT_TRUE(CReportError::SendCrashInfo("segv", "#0 f", true));
    ASSERT_EQ(Fake().CountOf("HttpPost"), 2u);
    EXPECT_EQ(PostedBody(0), PostedBody(1));
    EXPECT_FALSE(IsReportError("gate text")) << "the gate still holds its text";
    EXPECT_TRUE(IsReportError("segv"));
    EXPECT_TRUE(Fake().LogLines().empty());
}

// A failure shows in the return value and leaves no log line. When the cipher refuses, nothing is
// posted at all, although the post would have succeeded.
TEST_F(CrashReportTest, FailuresAreTheResultAlone)
{
    const struct {
        const char* name;
        bool cipherRefuses;
        bool httpResult;
        size_t posts;
    } cases[] = {
        {"cipher refuses", true, true, 0},
        {"post fails", false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().ClearRecordings();
        Fake().cipherRefuses = c.cipherRefuses;
        Fake().httpResult = c.httpResult;
        EXPECT_FALSE(CReportError::SendCrashInfo("segv", "#0 f", true));
        EXPECT_EQ(Fake().CountOf("HttpPost"), c.posts);
        EXPECT_TRUE(Fake().LogLines().empty());
    }
}

// Each failed read has its own substitute: the first usable local address for client_ip, an empty
// client_version, and a fallback uuid. Empty system information still leaves the blank after
// "segv".
TEST_F(CrashReportTest, HostReadsThatGiveNothing)
{
    Fake().identityIp = {false, ""};
    Fake().clientVersion = {false, ""};
    Fake().machineUuid = {false, ""};
    Fake().sysInfo.clear();

    ASSERT_TRUE(CReportError::SendCrashInfo("segv", "#0 f", false));
    EXPECT_EQ(PostedRecord(),
              R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"",)"
              R"("type":"clientcrash","crash_info":"segv ",)"
              R"("uuid":"00000000-0000-4000-8000-00000000cafe","backtrace_info":"#0 f"})");
}

// The identity fallback's NewInstance creates the configuration object, so the
// reads that follow go through that fresh object.
TEST_F(CrashReportTest, NoConfigurationObjectAtAll)
{
    // Read at Reset, so it is set before; the address list is set after, because Reset clears it.
    Fake().configPresent = false;
    Fake().Reset();
    Fake().localIpList = {"127.0.0.1", "10.1.2.3"};
    ASSERT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);

    ASSERT_TRUE(CReportError::SendCrashInfo("segv", "#0 f", true));
    EXPECT_EQ(PostedRecord(),
              R"({"client_name":"vexil-agent","client_ip":"10.1.2.3","client_version":"",)"
              R"("type":"clientcrash","crash_info":"segv ",)"
              R"("uuid":"00000000-0000-4000-8000-00000000cafe",)"
              R"("backtrace_info":"#0 f\n\nHost Ip List:\n 10.1.2.3"})");
    EXPECT_EQ(Fake().CountOf("GetIdentityIp"), 0u);
    EXPECT_NE(CSingleton<CConfig>::GetInstance(), nullptr);
}

}  // namespace
