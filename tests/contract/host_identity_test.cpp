/*
 * Checks how identity, version, UUID, address list and system text are read from the host
 * configuration, and what takes their place when it gives nothing. Tables pair staged fake answers
 * with the expected text and with the calls that should be recorded, so a fallback is checked both
 * for its result and for not running when it is not needed. The configuration object is shared
 * state: some reads create it and leave a reference behind, others leave it missing. Tests of that
 * start by dropping it and stage their answers afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContractTest.h"
#include "HostIdentity.h"
#include "ReportError.h"
#include "vexilCommon/Config.h"

namespace {

constexpr const char* kDefaultIdentity = "vexil_00_00";
constexpr const char* kHeader = "\nHost Ip List:\n";

class HostIdentityTest : public ContractTest {
protected:
    // Starts the test again without a configuration object.
    static void DropConfig()
    {
        Fake().configPresent = false;
        Fake().Reset();
        ASSERT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
    }
};

struct IdentityCase {
    const char* name;
    FakeAnswer identityIp;
    bool listOk;
    std::vector<std::string> list;
    std::string expected;
    bool localListRead;
};

const IdentityCase kIdentityCases[] = {
    {"configuration answer", {true, "192.168.5.5"}, true, {"10.1.2.3"}, "192.168.5.5", false},
    {"configuration answers true with empty text", {true, ""}, true, {"10.1.2.3"}, "", false},
    {"loopback then usable", {}, true, {"127.0.0.1", "10.1.2.3"}, "10.1.2.3", true},
    {"loopback and any address", {}, true, {"127.0.0.1", "0.0.0.0"}, kDefaultIdentity, true},
    {"list false", {}, false, {"10.1.2.3"}, kDefaultIdentity, true},
    {"list false, failed answer left text", {false, "left"}, false, {}, kDefaultIdentity, true},
    {"empty list", {}, true, {}, kDefaultIdentity, true},
    {"empty list, failed answer left text", {false, "left"}, true, {}, kDefaultIdentity, true},
    {"no usable address keeps left text",
     {false, "left"},
     true,
     {"127.0.0.1", "0.0.0.0"},
     "left",
     true},
    {"empty entry before a usable one", {}, true, {"", "10.1.2.3"}, kDefaultIdentity, true},
    {"empty entry overrides left text",
     {false, "left"},
     true,
     {"", "10.1.2.3"},
     kDefaultIdentity,
     true},
    {"substring test makes these unusable",
     {},
     true,
     {"127.0.0.10", "10.0.0.0", "::ffff:127.0.0.1"},
     kDefaultIdentity,
     true},
    {"first usable after substring rejects",
     {},
     true,
     {"127.0.0.10", "10.0.0.0", "::ffff:127.0.0.1", "172.16.0.9", "172.16.0.10"},
     "172.16.0.9",
     true},
    {"list order is preference", {}, true, {"fe80::1", "10.1.2.3"}, "fe80::1", true},
};

TEST_F(HostIdentityTest, IdentityIpSequence)
{
    for (const IdentityCase& c : kIdentityCases) {
        SCOPED_TRACE(c.name);
        // Recordings are cleared without a Reset, because the three answers a row depends on are
        // all set anew below.
        Fake().ClearRecordings();
        Fake().identityIp = c.identityIp;
        Fake().localIpListOk = c.listOk;
        Fake().localIpList = c.list;

        EXPECT_EQ(ReadIdentityIp(), c.expected);

        EXPECT_EQ(Fake().CountOf("GetIdentityIp"), 1u);
        const auto listCalls = Fake().CallsTo("GetLocalIpList");
        ASSERT_EQ(listCalls.size(), c.localListRead ? 1u : 0u);
        if (c.localListRead) {
            EXPECT_EQ(listCalls[0].args[0], "512");
        }
    }
}

// The argument is both input and output: with only rejected entries it stays as it was, and a
// usable entry replaces it.
TEST_F(HostIdentityTest, LocalFallbackKeepsWhatTheCallerHeld)
{
    Fake().localIpList = {"127.0.0.1"};
    std::string identity = "held";
    GetLocalIdentityIp(identity);
    EXPECT_EQ(identity, "held");

    Fake().localIpList = {"10.1.2.3"};
    GetLocalIdentityIp(identity);
    EXPECT_EQ(identity, "10.1.2.3");
}

// Without a configuration object the identity takes the local fallback, whose
// NewInstance creates the object and counts a reference that stays.
TEST_F(HostIdentityTest, NoConfigurationObjectTakesTheLocalFallback)
{
    DropConfig();
    Fake().localIpList = {"127.0.0.1", "10.1.2.3"};

    EXPECT_EQ(ReadIdentityIp(), "10.1.2.3");
    EXPECT_EQ(Fake().CountOf("GetIdentityIp"), 0u);
    EXPECT_EQ(Fake().CountOf("GetLocalIpList"), 1u);
    EXPECT_NE(CSingleton<CConfig>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, 1);
}

// ReadClientVersion does not create the object, unlike the identity fallback, so the staged 7.1 is
// out of reach and the result is empty.
TEST_F(HostIdentityTest, NoConfigurationObjectGivesNoVersionAndCreatesNothing)
{
    DropConfig();
    Fake().clientVersion = {true, "7.1"};
    EXPECT_EQ(ReadClientVersion(), "");
    EXPECT_EQ(CSingleton<CConfig>::GetInstance(), nullptr);
    EXPECT_EQ(Fake().CountOf("GetClientVersion"), 0u);
}

// A refused read still delivers the text it wrote, so 7.2.0 comes through; GetUuid, by contrast,
// discards such text.
TEST_F(HostIdentityTest, ClientVersionIgnoresTheResultFlag)
{
    const struct {
        FakeAnswer answer;
        std::string expected;
    } cases[] = {
        {{true, "7.1.0"}, "7.1.0"},
        {{false, "7.2.0"}, "7.2.0"},
        {{true, ""}, ""},
        {{false, ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.text);
        Fake().clientVersion = c.answer;
        EXPECT_EQ(ReadClientVersion(), c.expected);
    }
}

// Appends one digit, so the addresses all have the length of the prefix plus one; from the
// eleventh on they repeat.
std::vector<std::string> Addresses(const std::string& prefix, int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) {
        list.push_back(prefix + std::to_string(i % 10));
    }
    return list;
}

// The header has 15 characters, and a blank goes before each address, so an empty address still
// adds one character.
std::string ListText(const std::vector<std::string>& addresses)
{
    std::string text = kHeader;
    for (const std::string& address : addresses) {
        text += " " + address;
    }
    return text;
}

struct HostIpListCase {
    const char* name;
    bool listOk;
    std::vector<std::string> list;
    std::vector<std::string> expectedAddresses;
    size_t expectedLength;
};

// The expected lengths show where the list stops. With 15-character addresses, seven give 15 + 7 *
// 16 = 127, which still takes another, and eight give 143, which does not. With 8-character ones,
// thirteen give 15 + 13 * 9 = 132, and the fourteenth is left out. An address is not cut to fit:
// at 127 the 39-character one goes in whole, for 127 + 40 = 167.
std::vector<HostIpListCase> HostIpListCases()
{
    const std::vector<std::string> fifteen = Addresses("192.168.100.10", 10);
    const std::vector<std::string> eight = [] {
        std::vector<std::string> list = Addresses("10.1.2.", 10);
        for (const std::string& address : Addresses("10.1.3.", 10)) {
            list.push_back(address);
        }
        return list;
    }();
    std::vector<std::string> interleaved;
    for (const std::string& address : fifteen) {
        interleaved.push_back("127.0.0.1");
        interleaved.push_back(address);
        interleaved.push_back("0.0.0.0");
    }
    const std::vector<std::string> sevenThenLong = {
        fifteen[0], fifteen[1], fifteen[2], fifteen[3],
        fifteen[4], fifteen[5], fifteen[6], "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
        "10.9.9.9"};
    return {
        {"ten 15-character addresses", true, fifteen,
         std::vector<std::string>(fifteen.begin(), fifteen.begin() + 8), 143},
        {"8-character addresses", true, eight,
         std::vector<std::string>(eight.begin(), eight.begin() + 13), 132},
        {"skipped entries add nothing", true, interleaved,
         std::vector<std::string>(fifteen.begin(), fifteen.begin() + 8), 143},
        {"the last address goes in whole", true, sevenThenLong,
         std::vector<std::string>(sevenThenLong.begin(), sevenThenLong.begin() + 8), 167},
        {"an empty entry adds its blank", true, {"", "10.1.2.3"}, {"", "10.1.2.3"}, 25},
        {"no usable address", true, {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1"}, {}, 15},
        {"empty list", true, {}, {}, 15},
        {"list false", false, {"10.1.2.3"}, {}, 15},
    };
}

TEST_F(HostIdentityTest, HostIpListText)
{
    for (const HostIpListCase& c : HostIpListCases()) {
        SCOPED_TRACE(c.name);
        Fake().ClearRecordings();
        Fake().localIpListOk = c.listOk;
        Fake().localIpList = c.list;

        // The old content shows that the text is replaced, unlike the argument of
        // GetLocalIdentityIp, which can survive the call.
        std::string text = "replaced";
        GetHostIpListText(text);
        EXPECT_EQ(text, ListText(c.expectedAddresses));
        EXPECT_EQ(text.size(), c.expectedLength);

        const auto listCalls = Fake().CallsTo("GetLocalIpList");
        ASSERT_EQ(listCalls.size(), 1u);
        EXPECT_EQ(listCalls[0].args[0], "512");
    }
}

TEST_F(HostIdentityTest, HostIpListAndSysInfoCreateTheConfigurationObject)
{
    DropConfig();
    Fake().localIpList = {"10.1.2.3"};
    Fake().sysInfo = "Linux 6.1 x86_64";

    std::string list;
    GetHostIpListText(list);
    EXPECT_EQ(list, std::string(kHeader) + " 10.1.2.3");
    std::string sysInfo;
    GetSysInfoText(sysInfo);
    EXPECT_EQ(sysInfo, "Linux 6.1 x86_64");
    EXPECT_NE(CSingleton<CConfig>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CConfig>::m_nRef, 2) << "one reference per NewInstance, none given back";
}

TEST_F(HostIdentityTest, SysInfoIsWhatTheConfigurationWrites)
{
    // The second value makes sure that an empty answer stays empty and gets no default text.
    for (const std::string& info : {std::string("Linux 6.1 x86_64\nDebian 12"), std::string()}) {
        SCOPED_TRACE(info);
        Fake().sysInfo = info;
        std::string text;
        GetSysInfoText(text);
        EXPECT_EQ(text, info);
    }
}

struct UuidCase {
    const char* name;
    bool configPresent;
    FakeAnswer machineUuid;
    std::string vexilUuid;
    std::string expected;
    bool vexilUuidRead;
};

// The machine UUID counts only when its flag is true and its text is not empty; text left by a
// refused read is dropped. The agent's own UUID is final, so an empty one is returned as it is.
const UuidCase kUuidCases[] = {
    {"configured", true, {true, "machine-uuid"}, "vexil-uuid", "machine-uuid", false},
    {"true but empty", true, {true, ""}, "vexil-uuid", "vexil-uuid", true},
    {"false", true, {false, ""}, "vexil-uuid", "vexil-uuid", true},
    {"false but left text", true, {false, "left"}, "vexil-uuid", "vexil-uuid", true},
    {"fallback returned even when empty", true, {false, "left"}, "", "", true},
    {"no configuration object", false, {true, "machine-uuid"}, "vexil-uuid", "vexil-uuid", true},
};

TEST_F(HostIdentityTest, GetUuid)
{
    for (const UuidCase& c : kUuidCases) {
        SCOPED_TRACE(c.name);
        // The flag goes before Reset, so the object exists or not as the row asks; the answers go
        // after it, or Reset would wipe them.
        Fake().configPresent = c.configPresent;
        Fake().Reset();
        Fake().machineUuid = c.machineUuid;
        Fake().vexilUuid = c.vexilUuid;

        EXPECT_EQ(GetUuid(), c.expected);
        // Without an object there is nothing to ask, so the machine UUID staged in the last row is
        // not read even though its flag is true.
        EXPECT_EQ(Fake().CountOf("GetMachineUuid"), c.configPresent ? 1u : 0u);
        EXPECT_EQ(Fake().CountOf("GetVexilUuid"), c.vexilUuidRead ? 1u : 0u);
        EXPECT_EQ(CSingleton<CConfig>::GetInstance() != nullptr, c.configPresent)
            << "GetUuid creates no configuration object";
    }
}

}  // namespace
