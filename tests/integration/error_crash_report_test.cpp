/*
 * Sends an error report and a crash report to a loopback HTTP server and compares the decrypted
 * records with the expected text. The suite set-up writes the agent's identity before it creates
 * the configuration singleton; each test then gets its own server, whose port goes with the
 * payload key into the report configuration. After sending, a shared helper waits for the request,
 * opens the envelope and returns the plain record.
 */
#include <stdlib.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "LoopbackServer.h"
#include "ReportError.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPayloadKey = "Qw3#rT9z";
constexpr const char* kMachineUuid = "6f1c2a4e-9b3d-4e5f-8a7b-0c1d2e3f4a5b";

// The configuration object reads its settings once, so the whole suite shares
// one application directory and one object, as an agent process does.
class ErrorCrashReportIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Directory, environment and agent.conf have to be in place before NewInstance below;
        // identity values written later would not reach the reports.
        s_appDir = std::make_unique<TempDir>();
        ::setenv("VEXIL_APP_DIR", s_appDir->path().c_str(), 1);
        ::unsetenv("VEXIL_REPORT_CONF");
        ::unsetenv("VEXIL_AGENT_CONF");
        s_appDir->write("conf/agent.conf", std::string("identity_ip = 10.20.30.40\n") +
                                               "machine_uuid = " + kMachineUuid +
                                               "\nclient_version = 3.2.1\n");
        // The agent creates its configuration object before reports run.
        if (CSingleton<CConfig>::GetInstance() == nullptr) {
            // When the suite is repeated in one process the object may already exist and keep its
            // first values. They still match, because agent.conf gets the same text each time.
            CSingleton<CConfig>::NewInstance();
        }
    }

    static void TearDownTestSuite()
    {
        ::unsetenv("VEXIL_APP_DIR");
        s_appDir.reset();
    }

    void SetUp() override
    {
        // A repeat of the test in this process must not meet its own text.
        SetReportError("");
        // The server is a fixture member, so it is constructed before SetUp and its port is known
        // here.
        s_appDir->write("conf/report.conf",
                        "server = 127.0.0.1:" + std::to_string(m_server.port()) +
                            "\npayload_key = " + kPayloadKey + "\n");
    }

    // The plain record of the only request the server got, checked to have
    // come as {"version":1,"data":hex}.
    std::string ReceivedRecord()
    {
        // Failures are added by hand because gtest's ASSERT macros cannot be used in a function
        // that returns a value. The empty string then fails the caller's own checks.
        if (!m_server.waitForRequests(1, 5s)) {
            ADD_FAILURE() << "no request arrived";
            return {};
        }
        // A local copy of the list, which keeps the reference below valid.
        const auto requests = m_server.requests();
        EXPECT_EQ(requests.size(), 1u);
        const LoopbackServer::Request& request = requests.at(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/update");
        EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");

        rapidjson::Document envelope;
        envelope.Parse<rapidjson::kParseValidateEncodingFlag>(request.body.c_str(),
                                                              request.body.size());
        if (envelope.HasParseError() || !envelope.IsObject() || envelope.MemberCount() != 2) {
            ADD_FAILURE() << "not an envelope: " << request.body;
            return {};
        }
        // RapidJSON iterates members in document order, so this also pins "version" before "data".
        // The count of 2 checked above makes the second iterator valid.
        const auto version = envelope.MemberBegin();
        const auto data = version + 1;
        EXPECT_STREQ(version->name.GetString(), "version");
        EXPECT_TRUE(version->value.IsInt() && version->value.GetInt() == 1);
        EXPECT_STREQ(data->name.GetString(), "data");
        if (!data->value.IsString()) {
            ADD_FAILURE() << "data is no string: " << request.body;
            return {};
        }
        std::string cipher;
        EXPECT_TRUE(zub::CAlgorithmUtil::fromHex(
            std::string(data->value.GetString(), data->value.GetStringLength()), cipher));
        std::string plain;
        EXPECT_TRUE(zub::CAlgorithmUtil::xxAesDecrypt(kPayloadKey, cipher, plain));
        return plain;
    }

    static std::string SysInfo()
    {
        std::string info;
        (void)CSingleton<CConfig>::GetInstance()->GetSysInfo(info);
        return info;
    }

    static std::unique_ptr<TempDir> s_appDir;
    // New for each test, so the wait for request 1 and the count of 1 are not disturbed by an
    // earlier test.
    LoopbackServer m_server;
};

std::unique_ptr<TempDir> ErrorCrashReportIntegrationTest::s_appDir;

TEST_F(ErrorCrashReportIntegrationTest, ErrorReportArrivesEncrypted)
{
    // The quotes and the line break must arrive as JSON escapes, and the negative number with its
    // sign.
    ASSERT_TRUE(CReportError::SendErrInfo("disk \"full\"\non /var",
                                          static_cast<CReportError::_enErrNo>(-17)));
    // A comparison of the whole text, so member order, spacing and escaping are all fixed, not
    // just the values.
    EXPECT_EQ(ReceivedRecord(),
              R"({"type":"err_log","vm_id":"","app_name":")" +
                  zub::CToolUtil::GetApplicationFileName() +
                  R"(","identity_ip":"10.20.30.40","error_no":-17,"app_version":"3.2.1",)"
                  R"("logdata":"disk \"full\"\non /var","uuid":")" +
                  kMachineUuid + R"("})");
}

TEST_F(ErrorCrashReportIntegrationTest, CrashReportArrivesEncrypted)
{
    ASSERT_TRUE(CReportError::SendCrashInfo("segv", " #0 main\n#1 start ", false));
    const std::string record = ReceivedRecord();

    // The system information is the host's own text, so the record is read
    // member by member.
    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseValidateEncodingFlag>(record.c_str(), record.size());
    ASSERT_FALSE(parsed.HasParseError()) << record;
    ASSERT_TRUE(parsed.IsObject());
    // Listed in the order the members must arrive. The blanks at both ends of the backtrace show
    // that it is not trimmed.
    const std::pair<const char*, std::string> expected[] = {
        {"client_name", zub::CToolUtil::GetApplicationFileName()},
        {"client_ip", "10.20.30.40"},
        {"client_version", "3.2.1"},
        {"type", "clientcrash"},
        {"crash_info", "segv " + SysInfo()},
        {"uuid", kMachineUuid},
        {"backtrace_info", " #0 main\n#1 start "},
    };
    // Must stop the test on a mismatch: the loop below advances the iterator without looking for
    // the end.
    ASSERT_EQ(parsed.MemberCount(), std::size(expected)) << record;
    auto member = parsed.MemberBegin();
    for (const auto& [name, value] : expected) {
        EXPECT_STREQ(member->name.GetString(), name);
        ASSERT_TRUE(member->value.IsString()) << name;
        EXPECT_EQ(std::string(member->value.GetString(), member->value.GetStringLength()), value)
            << name;
        ++member;
    }
}

}  // namespace
