/*
 * Checks the getters of CConfig and the machine id reader against sources of their own: settings
 * files written by the tests, the ip tool, uname, os-release and the system's machine id files.
 * The fixture points VEXIL_AGENT_CONF at a file in a temporary directory; a test writes that file
 * first and only then makes its CConfig, so the settings are in place whenever they are read.
 * Outputs start as "kept" where a failure must leave them alone and as "stale" where a success
 * must replace them. The test that changes addresses does so in a child process, which reports
 * through its exit code. Tests that need a tool or right the host lacks are skipped.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/MachineId.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    // A null value unsets the variable. The value need only live through the call, since setenv
    // copies it.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = getenv(name)) {
            m_old = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        // An empty optional means the variable was not set, which differs from being set to an
        // empty string. Nested objects for one variable undo each other correctly because they are
        // destroyed in reverse order.
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    // A copy would restore the variable a second time, perhaps over a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// The standard output of a shell command; empty when it fails.
std::string CommandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    // Output read before a failure is dropped as well: a nonzero exit status or an error from
    // pclose gives the empty string.
    return pclose(pipe) == 0 ? output : std::string();
}

// A line break at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Without a further line break, end is npos and the length is huge; substr cuts it to the
        // rest of the text.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The settings file of every test is its own; no test depends on where the
// program lies.
class ConfigTest : public ::testing::Test {
protected:
    std::string writeSettings(const std::string& text) { return m_dir.write("agent.conf", text); }
    const TempDir& dir() const { return m_dir; }

private:
    // Must be declared before m_settings, whose initializer asks it for the path. On the way out
    // the variable is then restored before the directory object goes.
    TempDir m_dir;
    ScopedEnv m_settings{"VEXIL_AGENT_CONF", m_dir.file("agent.conf").c_str()};
};

TEST_F(ConfigTest, ReadsTheValuesOfTheSettingsFile)
{
    // Covers blanks around the equals sign and none, an indented key, trailing blanks, a comment,
    // an empty line and an unknown key; values must come back trimmed.
    writeSettings(
        "# agent settings\n"
        "identity_ip = 10.20.30.40\n"
        "\n"
        "machine_uuid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"
        "   client_version   =  7.3.1-beta  \n"
        "unrelated = value\n");
    CConfig config;
    std::string ip, uuid, version;
    EXPECT_TRUE(config.GetIdentityIp(ip));
    EXPECT_EQ(ip, "10.20.30.40");
    EXPECT_TRUE(config.GetMachineUuid(uuid));
    EXPECT_EQ(uuid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_TRUE(config.GetClientVersion(version));
    EXPECT_EQ(version, "7.3.1-beta");
}

TEST_F(ConfigTest, UnsetValuesAnswerFalseAndWriteNothing)
{
    // After the missing and the empty file come a commented-out key, a key without an equals sign,
    // and values that are empty or only blanks. These must all count as unset.
    const char* const files[] = {
        nullptr,  // no file at all
        "",
        "# identity_ip = 10.0.0.1\nidentity_ip\n",
        "identity_ip =\nclient_version = \t\n",
    };
    for (const char* content : files) {
        SCOPED_TRACE(content == nullptr ? "no file" : "file \"" + std::string(content) + "\"");
        if (content != nullptr) {
            writeSettings(content);
        }
        CConfig config;
        std::string ip = "kept";
        EXPECT_FALSE(config.GetIdentityIp(ip));
        EXPECT_EQ(ip, "kept");
        // The version falls back to the build's own.
        std::string version = "kept";
        EXPECT_TRUE(config.GetClientVersion(version));
        EXPECT_EQ(version, VEXIL_PROJECT_VERSION);
    }
}

TEST_F(ConfigTest, ReadsTheSettingsOfTheApplicationDirectory)
{
    // Lifts the fixture's setting for this test, so the path has to come from VEXIL_APP_DIR; both
    // are put back at the end, before the fixture's own object restores its variable.
    const ScopedEnv noOverride("VEXIL_AGENT_CONF", nullptr);
    const ScopedEnv appDir("VEXIL_APP_DIR", dir().path().c_str());
    dir().write("conf/agent.conf", "identity_ip = 192.0.2.77\n");
    CConfig config;
    std::string ip;
    EXPECT_TRUE(config.GetIdentityIp(ip));
    EXPECT_EQ(ip, "192.0.2.77");
}

TEST_F(ConfigTest, MachineUuidFallsBackToTheMachineId)
{
    // The file sets another key but no machine_uuid, so the getter has to look elsewhere.
    writeSettings("identity_ip = 10.0.0.1\n");
    std::string expected;
    bool hasMachineId = false;
    // The expected value is worked out here without the code under test: the first file that holds
    // exactly 32 lower-case hex digits counts, and a later one is not consulted.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = TempDir::read(path);
        if (!id.empty() && id.back() == '\n') {
            id.pop_back();
        }
        if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) {
            // Dashes go in after 8, 12, 16 and 20 digits, giving groups of 8, 4, 4, 4 and 12.
            expected = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                       id.substr(16, 4) + "-" + id.substr(20);
            hasMachineId = true;
            break;
        }
    }
    CConfig config;
    std::string uuid = "kept";
    // On a host without a usable machine id the getter must answer false and leave the string
    // alone.
    EXPECT_EQ(config.GetMachineUuid(uuid), hasMachineId);
    EXPECT_EQ(uuid, hasMachineId ? expected : std::string("kept"));
}

TEST(MachineIdTest, FormatsOnlyAMachineId)
{
    struct Case {
        const char* content;
        const char* expected;  // null: refused
    };
    // The final line break is optional and upper case is lowered. Refused are a wrong length, a
    // digit that is not hex, an id that already has dashes, one of zeros only, and plain words.
    const Case cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", nullptr},    // 31 digits
        {"3d1219c7c4c5404aaa1f6d2a48adfda45\n", nullptr},  // 33 digits
        {"3d1219c7c4c5404aaa1f6d2a48adfdag\n", nullptr},   // not hex
        {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", nullptr},
        {"00000000000000000000000000000000\n", nullptr},
        {"uninitialized\n", nullptr},
        {"", nullptr},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("content \"") + c.content + "\"");
        const std::string path = dir.write("machine-id", c.content);
        std::string uuid = "kept";
        EXPECT_EQ(host_info::ReadMachineUuid(path, uuid), c.expected != nullptr);
        EXPECT_EQ(uuid, c.expected != nullptr ? c.expected : "kept");
    }
    std::string uuid = "kept";
    EXPECT_FALSE(host_info::ReadMachineUuid(dir.file("absent"), uuid));
    EXPECT_EQ(uuid, "kept");
}

TEST_F(ConfigTest, BuildValuesAreRecorded)
{
    CConfig config;
    std::string unixTime;
    ASSERT_TRUE(config.GetBuildUnixTime(unixTime));
    // An ASSERT, since std::stoll below throws on an empty string.
    ASSERT_FALSE(unixTime.empty());
    EXPECT_EQ(unixTime.find_first_not_of("0123456789"), std::string::npos) << unixTime;
    // A build time later than now would mean the recorded value is wrong, or that the clock was
    // set back since.
    EXPECT_LE(std::stoll(unixTime), static_cast<long long>(time(nullptr)));

    std::string commit = "kept";
    // The commit may be absent from a build, so either answer passes: a full hash of 40 lower-case
    // hex digits, or false with the string untouched.
    if (config.GetBuildGitCommit(commit)) {
        EXPECT_EQ(commit.size(), 40u) << commit;
        EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    } else {
        EXPECT_EQ(commit, "kept");
    }
}

// The addresses of the interfaces that are up, as the ip tool lists them:
// IPv4 first, then IPv6, each in interface order.
std::vector<std::string> AddressesFromIpTool()
{
    // Error output is discarded; if the tool is missing or fails, the list is empty and the caller
    // skips its test.
    const std::string output = CommandOutput("ip -o addr show up 2>/dev/null");
    std::vector<std::string> v4, v6;
    for (const std::string& line : Lines(output)) {
        // "<index>: <name>    inet 192.0.2.2/24 ..."
        char family[16] = {};
        char address[128] = {};
        if (std::sscanf(line.c_str(), "%*d: %*s %15s %127[^/ ]", family, address) != 2) {
            continue;
        }
        if (std::string(family) == "inet") {
            v4.push_back(address);
        } else if (std::string(family) == "inet6") {
            v6.push_back(address);
        }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

TEST_F(ConfigTest, LocalIpListAgreesWithTheIpTool)
{
    const std::vector<std::string> expected = AddressesFromIpTool();
    if (expected.empty()) {
        GTEST_SKIP() << "the ip tool lists no address here";
    }
    CConfig config;
    // The old entry must be gone afterwards: the getter replaces the list and does not append to
    // it.
    std::vector<std::string> list = {"stale"};
    ASSERT_TRUE(config.GetLocalIpList(list, 512));
    EXPECT_EQ(list, expected);

    // Checks the order without relying on the ip tool's list: once an address with a colon was
    // seen, none without one may follow.
    bool seenIpv6 = false;
    for (const std::string& address : list) {
        const bool ipv6 = address.find(':') != std::string::npos;
        EXPECT_FALSE(seenIpv6 && !ipv6) << address << " after an IPv6 address";
        seenIpv6 = seenIpv6 || ipv6;
    }
}

TEST_F(ConfigTest, LocalIpListStopsAtMaxCount)
{
    CConfig config;
    std::vector<std::string> all;
    ASSERT_TRUE(config.GetLocalIpList(all, 512));
    ASSERT_FALSE(all.empty()) << "loopback at least is up";
    // 0 is a valid limit and gives an empty list with success. A limit equal to the number of
    // addresses and one far above it must both give them all.
    for (const int maxCount : {0, 1, 2, static_cast<int>(all.size()), 512}) {
        SCOPED_TRACE("maxCount " + std::to_string(maxCount));
        std::vector<std::string> list = {"stale"};
        ASSERT_TRUE(config.GetLocalIpList(list, maxCount));
        // With three addresses, a limit of 2 expects the first two and a limit of 512 expects all
        // three.
        const size_t count = std::min(all.size(), static_cast<size_t>(maxCount));
        EXPECT_EQ(list, std::vector<std::string>(all.begin(), all.begin() + count));
    }
    std::vector<std::string> list = {"kept"};
    // A negative limit is an error, unlike 0, and must not even clear the list.
    EXPECT_FALSE(config.GetLocalIpList(list, -1));
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

// Exit codes of the address change child.
enum AddressChangeOutcome : int {
    // These values travel as exit codes and are spelled out in the failure message of the test
    // that starts the child, so keep that text in step with them.
    kNoticed = 0,
    kNoNamespace = 2,  // no network namespace of its own here
    kNotAdded = 3,     // the new address did not show at once
    kNotRemoved = 4,   // the removed address stayed
    kIpToolFailed = 5,
    kReadFailed = 6,
};

bool Contains(const std::vector<std::string>& list, const std::string& address)
{
    return std::find(list.begin(), list.end(), address) != list.end();
}

// In a network namespace of its own, so that no other process's addresses
// change: an address added or removed shows in the very next list, not only
// once the list has aged.
int ReadAddressChanges()
{
    // Needs a privilege many hosts do not grant, so failure has its own code and leads to a skip.
    // Processes started from here on inherit the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        return kNoNamespace;
    }
    // In a new namespace the loopback interface starts out down.
    if (std::system("ip link set lo up") != 0) {
        return kIpToolFailed;
    }
    // A documentation address, on the namespace's own loopback interface.
    const std::string address = "192.0.2.7";
    CConfig config;
    std::vector<std::string> list;
    // This first read also gives the getter a list from before the change; without it, the next
    // read could not show that an old list is dropped.
    if (!config.GetLocalIpList(list, 512) || Contains(list, address)) {
        return kReadFailed;
    }
    if (std::system(("ip addr add " + address + "/32 dev lo").c_str()) != 0) {
        return kIpToolFailed;
    }
    // There is no wait between change and read, since a pause could hide a list that is renewed
    // only by age.
    if (!config.GetLocalIpList(list, 512)) {
        return kReadFailed;
    }
    if (!Contains(list, address)) {
        return kNotAdded;
    }
    if (std::system(("ip addr del " + address + "/32 dev lo").c_str()) != 0) {
        return kIpToolFailed;
    }
    if (!config.GetLocalIpList(list, 512)) {
        return kReadFailed;
    }
    // The same object is asked a third time, so its last list still held the address just removed.
    return Contains(list, address) ? kNotRemoved : kNoticed;
}

TEST_F(ConfigTest, LocalIpListFollowsAChangeOfAddressAtOnce)
{
    if (CommandOutput("command -v ip").empty()) {
        GTEST_SKIP() << "no ip tool";
    }
    CConfig config;
    std::vector<std::string> warm;
    // The parent's list is cached; the child must not go by it.
    ASSERT_TRUE(config.GetLocalIpList(warm, 512));
    // Changing the namespace in a child leaves the network of the test process, and so the other
    // tests, as they were.
    const int outcome = ChildProcess::Fork(&ReadAddressChanges, std::chrono::seconds(60));
    if (outcome == kNoNamespace) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(outcome, kNoticed) << "2 no namespace, 3 added address missing, 4 removed address "
                                    "kept, 5 ip tool failed, 6 read failed, -1 hung";
}

TEST_F(ConfigTest, SysInfoIsOneLineOfHostFacts)
{
    CConfig config;
    std::string info = "stale";
    ASSERT_TRUE(config.GetSysInfo(info));
    EXPECT_EQ(info.find('\n'), std::string::npos) << info;

    utsname host;
    ASSERT_EQ(uname(&host), 0);
    const std::string kernel = std::string(host.sysname) + " " + host.release + " " + host.machine;
    // rfind with position 0 matches only at the start, so the line must begin with the kernel's
    // name, release and machine.
    EXPECT_EQ(info.rfind(kernel, 0), 0u) << info;

    // The shell reads os-release as it is meant to be read.
    std::string distribution = CommandOutput(
        "sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s "
        "\"$PRETTY_NAME\"'");
    // If the shell finds no name, this part goes unchecked rather than failing.
    if (!distribution.empty()) {
        EXPECT_NE(info.find("; " + distribution + ";"), std::string::npos) << info;
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // The separators on both sides pin the whole number: 8 must not match within "18 CPUs". One
    // processor takes the singular, "; 1 CPU;".
    EXPECT_NE(info.find("; " + std::to_string(cpus) + (cpus == 1 ? " CPU;" : " CPUs;")),
              std::string::npos)
        << info;
    EXPECT_EQ(info.substr(info.size() - std::string(" GiB memory").size()), " GiB memory") << info;
}

TEST_F(ConfigTest, GettersAgreeAcrossThreads)
{
    writeSettings("identity_ip = 10.9.8.7\nclient_version = 2.0\n");
    CConfig config;
    constexpr int kThreads = 8;
    // One counter for each thread, so that the only object the threads share while running is the
    // CConfig under test.
    std::vector<int> agreed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string ip, version, info;
                std::vector<std::string> list;
                // The chain is worth 1 only if every getter succeeds and both settings match, so
                // 200 means no round went wrong. Host facts and addresses are checked for success
                // only, not for content.
                agreed[t] += config.GetIdentityIp(ip) && ip == "10.9.8.7" &&
                             config.GetClientVersion(version) && version == "2.0" &&
                             config.GetSysInfo(info) && config.GetLocalIpList(list, 512);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(agreed[t], 200) << "thread " << t;
    }
}

}  // namespace
