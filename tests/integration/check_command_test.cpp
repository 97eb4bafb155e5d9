// vexil-agent-tool check --app-dir DIR against settings files in every state and
// loopback servers the test starts: its words for each problem, its exit
// status, and never the key in its output.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClosedPort.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

// Eight characters, the exact length the check demands. The too-short case in the table uses the
// first seven.
constexpr char kKey[] = "Zq7!kP2w";

// A report server as far as the check can tell one: it answers 400 to a
// record it decrypts with its key (the probe is of no report kind) and 403 to
// one it cannot; or always the same status.
class TestServer {
public:
    // A fixedStatus of 0 means that StatusFor chooses the answer from the body; another value is
    // sent whatever the request holds.
    TestServer(std::string key, int fixedStatus = 0)
        : m_key(std::move(key)), m_fixedStatus(fixedStatus)
    {
        m_server.Post(
            "/update", [this](const httplib::Request& request, httplib::Response& response) {
                // Counted on the server's thread and read by the test's, hence the atomic.
                ++m_requests;
                response.status = m_fixedStatus != 0 ? m_fixedStatus : StatusFor(request.body);
            });
        // The port is chosen by the system and stored before the thread starts, so port() is valid
        // as soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // Bound and listening already: a connection waits in the backlog
        // until the thread accepts it.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~TestServer()
    {
        // stop() makes the listen call return, so that join() can finish. Without the join,
        // destroying a running std::thread would end the program, and the handler could outlive
        // the members it uses.
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    int requests() const { return m_requests; }

private:
    int StatusFor(const std::string& body) const
    {
        const std::string head = "{\"version\":1,\"data\":\"";
        // The opening text has 21 characters and the closing quote and brace 2, so a shorter body
        // than 23 is turned away before the subtraction below could wrap around.
        if (body.compare(0, head.size(), head) != 0 || body.size() < head.size() + 2) {
            return 400;
        }
        // For a body of 25 characters this takes 25 - 21 - 2 = 2 characters from position 21, the
        // hex between the quotes.
        const std::string hex = body.substr(head.size(), body.size() - head.size() - 2);
        std::string cipher;
        std::string plain;
        // Text that is not hex gets 403 just like a record under another key; decryption is tried
        // only after the hex has been decoded.
        if (!zub::CAlgorithmUtil::fromHex(hex, cipher) ||
            !zub::CAlgorithmUtil::xxAesDecrypt(m_key, cipher, plain)) {
            return 403;
        }
        return 400;
    }

    std::string m_key;
    int m_fixedStatus;
    httplib::Server m_server;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

struct CheckResult {
    // Stays -1 when the command could not be started or did not exit normally, which no row of the
    // table expects.
    int status = -1;
    std::string output;
};

CheckResult RunCheck(const std::string& appDir)
{
    CheckResult result;
    const std::string command = "env -u VEXIL_REPORT_CONF " + std::string(VEXIL_AGENT_TOOL_BIN) +
                                " check --app-dir '" + appDir + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct Case {
    const char* name;
    // The settings file; "@dir" puts a directory in its place, nullptr no file.
    const char* settings;
    // Chooses what stands behind @server. With kNone nothing is started and the port stays 0, so
    // those rows do not use the placeholder.
    enum class Server { kNone, kSameKey, kOtherKey, kClosed, kAlways404, kAlways200 } server;
    int status;
    std::vector<std::string> said;  // each a part of the output
};

const Case kCases[] = {
    {"no settings file",
     nullptr,
     Case::Server::kNone,
     1,
     {"there is no settings file", "cannot get through"}},
    {"settings path is a directory", "@dir", Case::Server::kNone, 1, {"is not a regular file"}},
    {"no key",
     "server = @server\n",
     Case::Server::kSameKey,
     1,
     {"no payload_key line", "the server at http://127.0.0.1:", "answers"}},
    {"key too short",
     "server = @server\npayload_key = Zq7!kP2\n",
     Case::Server::kSameKey,
     1,
     {"payload_key is 7 characters long; it must be exactly 8", "double quotes"}},
    {"key with a control character",
     "server = @server\npayload_key = Zq7\x01kP2w\n",
     Case::Server::kSameKey,
     1,
     {"outside printable ASCII"}},
    {"no server", "payload_key = @key\n", Case::Server::kNone, 1, {"no server line"}},
    {"server value refused",
     "server = http://127.0.0.1/update\npayload_key = @key\n",
     Case::Server::kNone,
     1,
     {"the server value \"http://127.0.0.1/update\" is refused"}},
    {"server unreachable",
     "server = @server\npayload_key = @key\n",
     Case::Server::kClosed,
     1,
     {"cannot reach the server at http://127.0.0.1:"}},
    {"server refuses the key",
     "server = @server\npayload_key = @key\n",
     Case::Server::kOtherKey,
     1,
     {"the server answers but refuses this payload key", "403"}},
    {"no report intake",
     "server = @server\npayload_key = @key\n",
     Case::Server::kAlways404,
     1,
     {"has no report intake"}},
    {"server answers alike to any key",
     "server = @server\npayload_key = @key\n",
     Case::Server::kAlways200,
     1,
     {"answers the same whatever the key"}},
    {"everything in order",
     "server = @server\npayload_key = @key\n",
     Case::Server::kSameKey,
     0,
     {"ok:      the server takes this payload key (HTTP 400", "can get through"}},
    {"key in another case",
     "server = @server\nPayload_Key = @key\n",
     Case::Server::kSameKey,
     1,
     {"no payload_key line",
      "keys are case-sensitive: line 2 has \"Payload_Key\", the library reads only "
      "\"payload_key\""}},
    {"server in another case",
     "SERVER = @server\npayload_key = @key\n",
     Case::Server::kNone,
     1,
     {"no server line", "keys are case-sensitive: line 1 has \"SERVER\""}},
    {"comment after the key",
     "server = @server\npayload_key = @key # prod\n",
     Case::Server::kSameKey,
     1,
     {"payload_key is 15 characters long",
      "a '#' after a value is part of the value: a comment is a whole line starting with '#'"}},
    {"comment after the server",
     "server = @server  # prod\npayload_key = @key\n",
     Case::Server::kNone,
     1,
     {"is refused", "a comment is a whole line starting with '#'"}},
    {"a key set twice, the last usable",
     "server = @server\npayload_key = Zq7!kP2\n# later\npayload_key = @key\n",
     Case::Server::kSameKey,
     0,
     {"payload_key is set on lines 2 and 4; line 4 wins (the last one)", "can get through"}},
    {"no log yet for SendLastLog",
     "server = @server\npayload_key = @key\n",
     Case::Server::kSameKey,
     0,
     {"SendLastLog(n) sends nothing and returns false while today's log", "not there yet",
      "SendLastLog(15360) would return false"}},
    {"quoted key in order",
     "server = @server\npayload_key = \"@key\"\n",
     Case::Server::kSameKey,
     0,
     {"can get through"}},
};

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // is not expanded again. With @server at position 9 and a replacement of 14 characters, it
    // resumes at 23. The placeholder must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

class CheckCommandTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckCommandTest, SaysWhatIsWrongAndNeverTheKey)
{
    const Case& c = GetParam();
    TempDir app;
    // Both pointers live until the test ends, so the server or the closed port is still held while
    // the command runs.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<ClosedPort> closed;
    int port = 0;
    switch (c.server) {
        case Case::Server::kNone:
            break;
        case Case::Server::kSameKey:
            server = std::make_unique<TestServer>(kKey);
            break;
        case Case::Server::kOtherKey:
            server = std::make_unique<TestServer>("other-k1");
            break;
        case Case::Server::kAlways404:
            server = std::make_unique<TestServer>(kKey, 404);
            break;
        case Case::Server::kAlways200:
            server = std::make_unique<TestServer>(kKey, 200);
            break;
        case Case::Server::kClosed:
            closed = std::make_unique<ClosedPort>();
            port = closed->port();
            break;
    }
    if (server) {
        port = server->port();
    }
    if (c.settings != nullptr && std::string(c.settings) == "@dir") {
        // Makes a directory where the settings file is expected; conf has to be created first, as
        // mkdir() makes one level only.
        ASSERT_EQ(::mkdir(app.file("conf").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(app.file("conf/report.conf").c_str(), 0700), 0);
    } else if (c.settings != nullptr) {
        std::string text = Replaced(c.settings, "@server", "127.0.0.1:" + std::to_string(port));
        app.write("conf/report.conf", Replaced(text, "@key", kKey));
    }

    const CheckResult result = RunCheck(app.path());
    EXPECT_EQ(result.status, c.status) << result.output;
    for (const std::string& part : c.said) {
        EXPECT_NE(result.output.find(part), std::string::npos)
            << "\"" << part << "\" missing from:\n"
            << result.output;
    }
    EXPECT_EQ(result.output.find(kKey), std::string::npos) << result.output;
    // The first seven characters are looked for too, which catches a shortened key and the key of
    // the too-short row, which the full search would miss.
    EXPECT_EQ(result.output.find("Zq7!kP2"), std::string::npos) << "not even a part of it";
    // One answer alone cannot show that the server looks at the key, which is why an accepted
    // setup takes two requests: the same status for both would be the case of the server that
    // answers alike.
    if (server && c.server == Case::Server::kSameKey && c.status == 0) {
        EXPECT_EQ(server->requests(), 2) << "one probe under the key, one under another";
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        // GoogleTest allows only letters, digits and underscores in these names, so "no settings
        // file" becomes "no_settings_file". The names must also stay distinct after the change.
        // The cast matters because isalnum() is undefined for negative values.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Settings, CheckCommandTest, ::testing::ValuesIn(kCases), CaseName);

TEST(CheckCommand, UnreadableFileIsSaidSo)
{
    // Permission bits do not stop root from reading, so the chmod below would have no effect.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    TempDir app;
    const std::string path = app.write("conf/report.conf", std::string("payload_key = ") + kKey);
    // The mode is changed after writing, since the file could not be opened for writing
    // afterwards.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const CheckResult result = RunCheck(app.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("cannot read"), std::string::npos) << result.output;
}

TEST(CheckCommand, WrongArgumentsAreAUsageError)
{
    for (const char* args : {"", "--app-dir", "--conf x", "--app-dir a b"}) {
        const std::string command =
            std::string(VEXIL_AGENT_TOOL_BIN) + " check " + args + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
    }
}

}  // namespace
