#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "FileReportBuffer.h"
#include "FileReportRecord.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

class FileReportBufferTest : public ContractTest {
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        StageKnownHost();
    }
    // Separate from SetUp because the member cases have to stage it again after each Reset.
    static void StageKnownHost()
    {
        Fake().identityIp = {true, "10.20.30.40"};
        Fake().clientVersion = {true, "7.1.0.1234"};
        Fake().machineUuid = {true, "4c4c4544-0042-3510-8052-b2c04f4e4d32"};
    }
};

TEST_F(FileReportBufferTest, ExactRecordAndEnvelopeForAKnownConfiguration)
{
    // The length is 20 because the bytes hold a zero after ELF; without it the string would end
    // there, and the test would cover 3 bytes of plain text.
    const std::string data("ELF\0\1\2 core \xff\xfe bytes", 20);
    const std::string body = CReportError::GetSendBuffer(data, "korvalinmonitor_b17_gab_core.7");

    // Compression comes before base64, and this order is part of what is compared: the record
    // announces both, as compress zlib and base64 1.
    const std::string logdata = zub::CAlgorithmUtil::toBase64(zub::CZipUtil::zlibCompress(data));
    const std::string expected =
        "{\"app_name\":\"vexil_client\",\"client_ip\":\"10.20.30.40\","
        "\"cur_version\":\"7.1.0.1234\",\"type\":\"log\",\"file_type\":\"core\","
        "\"logfile\":\"korvalinmonitor_b17_gab_core.7\",\"base64\":1,\"vm_id\":\"\","
        "\"uuid\":\"4c4c4544-0042-3510-8052-b2c04f4e4d32\",\"compress\":\"zlib\","
        "\"logdata\":\"" +
        logdata + "\"}";
    EXPECT_EQ(RecordOf(body), expected);
    EXPECT_EQ(body, "{\"version\":1,\"data\":\"" + FakeSealedHex(expected) + "\"}");

    const auto encrypted = Fake().CallsTo("xxAesEncrypt");
    ASSERT_EQ(encrypted.size(), 1u);
    EXPECT_EQ(encrypted[0].args[0], kPayloadKey);
    EXPECT_EQ(encrypted[0].args[1], expected);
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u) << "the buffer is only built";
}

TEST_F(FileReportBufferTest, HostValuesAreReadInRecordOrderBeforeEncryption)
{
    ASSERT_FALSE(CReportError::GetSendBuffer("x", "n").empty());
    std::vector<std::string> ops;
    // Other recorded calls are left out, so the test fixes the order and number of these four and
    // nothing else.
    for (const FakeCall& call : Fake().Calls()) {
        if (call.op == "GetIdentityIp" || call.op == "GetClientVersion" ||
            call.op == "GetMachineUuid" || call.op == "xxAesEncrypt") {
            ops.push_back(call.op);
        }
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"GetIdentityIp", "GetClientVersion", "GetMachineUuid",
                                             "xxAesEncrypt"}));
}

struct MemberCase {
    const char* label;
    std::function<void()> stage;
    std::string name;
    std::string clientIp;
    std::string curVersion;
    std::string uuid;
};

TEST_F(FileReportBufferTest, MembersFollowTheHostAnswers)
{
    const std::string configUuid = "4c4c4544-0042-3510-8052-b2c04f4e4d32";
    const std::string agentUuid = "00000000-0000-4000-8000-00000000cafe";
    // A refused read is treated by kind: the version text is used even when its flag is false, the
    // identity moves on to the local list, and the UUID falls back to the agent's own. The last
    // row shows that a name with a quote, a backslash and a line break survives escaping and
    // parsing.
    const std::vector<MemberCase> cases = {
        {"empty name", [] {}, "", "10.20.30.40", "7.1.0.1234", configUuid},
        {"no client version",
         [] {
             Fake().clientVersion = {false, ""};
         },
         "smaps", "10.20.30.40", "", configUuid},
        {"client version refused but written: its flag is not read",
         [] {
             Fake().clientVersion = {false, "7.0-partial"};
         },
         "smaps", "10.20.30.40", "7.0-partial", configUuid},
        {"identity refused: the first usable local address",
         [] {
             Fake().identityIp = {false, ""};
             Fake().localIpList = {"127.0.0.1", "192.168.7.9"};
         },
         "smaps", "192.168.7.9", "7.1.0.1234", configUuid},
        {"no machine UUID: the agent's own",
         [] {
             Fake().machineUuid = {false, ""};
         },
         "smaps", "10.20.30.40", "7.1.0.1234", agentUuid},
        {"name with characters JSON escapes", [] {}, "a\"b\\c\nd", "10.20.30.40", "7.1.0.1234",
         configUuid},
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset drops the previous case's answers, the known host goes back in, and c.stage then
        // overrides parts of it; another order would lose the override.
        Fake().Reset();
        StageKnownHost();
        c.stage();
        const FileReportRecord record =
            ParseFileReportRecord(RecordOf(CReportError::GetSendBuffer("data", c.name)));
        ASSERT_TRUE(record.valid);
        EXPECT_EQ(record.appName, "vexil_client");
        EXPECT_EQ(record.clientIp, c.clientIp);
        EXPECT_EQ(record.curVersion, c.curVersion);
        EXPECT_EQ(record.type, "log");
        EXPECT_EQ(record.fileType, "core");
        EXPECT_EQ(record.logfile, c.name);
        EXPECT_EQ(record.vmId, "");
        EXPECT_EQ(record.uuid, c.uuid);
        EXPECT_EQ(record.compress, "zlib");
        EXPECT_EQ(record.content, "data");
    }
}

TEST_F(FileReportBufferTest, WithoutConfigurationObjectTheBufferIsStillBuilt)
{
    Fake().configPresent = false;
    Fake().Reset();
    // The any address is passed over like loopback, so the second entry becomes client_ip.
    Fake().localIpList = {"0.0.0.0", "10.9.8.7"};
    const FileReportRecord record =
        ParseFileReportRecord(RecordOf(CReportError::GetSendBuffer("data", "smaps")));
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.clientIp, "10.9.8.7");
    EXPECT_EQ(record.curVersion, "");
    EXPECT_EQ(record.uuid, Fake().vexilUuid);
}

TEST_F(FileReportBufferTest, CipherRefusalGivesTheEmptyString)
{
    Fake().cipherRefuses = true;
    EXPECT_EQ(CReportError::GetSendBuffer("data", "smaps"), "");
    FileReportBody body;
    EXPECT_FALSE(BuildFileReportBuffer("data", "smaps", kPayloadKey, kFileReportBodyLimit, body));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
}

TEST_F(FileReportBufferTest, LogdataInflatesBackToTheInput)
{
    std::string everyByte;
    for (int round = 0; round < 4; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            everyByte += static_cast<char>(byte);
        }
    }
    struct ContentCase {
        const char* label;
        std::string data;
    };
    const ContentCase contents[] = {
        {"empty", ""},
        {"one byte", "a"},
        {"every byte value", everyByte},
        {"a mebibyte of one byte", std::string(1 << 20, 'x')},
        {"a mebibyte of noise", IncompressibleBytes(1 << 20, 7)},
    };
    for (const ContentCase& c : contents) {
        SCOPED_TRACE(c.label);
        const FileReportRecord record =
            ParseFileReportRecord(RecordOf(CReportError::GetSendBuffer(c.data, "core")));
        ASSERT_TRUE(record.valid);
        // Compared inside EXPECT_TRUE so that a failure prints two sizes, not two strings of up to
        // a mebibyte.
        EXPECT_TRUE(record.content == c.data)
            << "inflated " << record.content.size() << " of " << c.data.size() << " bytes";
    }
}

TEST_F(FileReportBufferTest, HandOverFormBuildsTheSameBuffer)
{
    const std::string data = IncompressibleBytes(4096, 3) + std::string(4096, '\0');
    const std::string viaCopy = CReportError::GetSendBuffer(data, "core.1");
    std::string handedOver = data;
    FileReportBody body;
    ASSERT_TRUE(BuildFileReportBuffer(std::move(handedOver), "core.1", kPayloadKey,
                                      kFileReportBodyLimit, body));
    EXPECT_EQ(body.text, viaCopy);
    EXPECT_EQ(body.size, viaCopy.size());
    EXPECT_FALSE(viaCopy.empty());
}

// A body over the limit is never built, but its length is told exactly: the
// length the built body would have had.
TEST_F(FileReportBufferTest, BodyOverTheLimitIsMeasuredNotBuilt)
{
    const std::string data = IncompressibleBytes(8192, 5);
    const std::string built = CReportError::GetSendBuffer(data, "core.2");
    ASSERT_FALSE(built.empty());
    for (const size_t limit : {size_t{0}, built.size() / 2, built.size() - 1}) {
        SCOPED_TRACE(limit);
        FileReportBody body;
        ASSERT_TRUE(BuildFileReportBuffer(data, "core.2", kPayloadKey, limit, body));
        EXPECT_EQ(body.size, built.size());
        EXPECT_TRUE(body.text.empty());
    }
    FileReportBody fits;
    ASSERT_TRUE(BuildFileReportBuffer(data, "core.2", kPayloadKey, built.size(), fits));
    EXPECT_EQ(fits.text, built);
}

}  // namespace
