// The receiver's answers to what an agent, a broken agent or an attacker may
// send, against a running `vexil-report serve`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

// Sends well-formed and malformed requests to a running receiver and checks the HTTP status, the
// journal and the saved files, then runs the decode and send commands as child programs. Bodies
// are built from the inside out: HexOf encrypts a JSON record and turns it into hex, and Envelope
// wraps that hex in the outer JSON. The ReceiverRequestsTest cases share one receiver and so one
// growing journal, which is why they look at its last line or count from a size taken beforehand.
// The remaining suites set up their own directory for each test or run.
const std::string kKey = "Rcv#key8";
// 16,777,216 bytes. The limit is inclusive: a body of exactly this size is taken, and one byte
// more gets 413.
constexpr size_t kMaxBody = 16u * 1024 * 1024;

// The key parameter lets a test encrypt under a key the receiver does not hold. The check is
// EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns a string.
std::string HexOf(const std::string& plain, const std::string& key = kKey)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(key, plain, cipher));
    return zub::CAlgorithmUtil::toHex(cipher);
}

// The data is pasted in without JSON escaping. Hex needs none; other text must be free of quotes
// and backslashes.
std::string Envelope(const std::string& data)
{
    return R"({"version":1,"data":")" + data + R"("})";
}

std::string ErrorRecord(const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":"agentd","identity_ip":"10.1.2.3",)"
           R"("error_no":7,"app_version":"5","logdata":")" +
           text + R"(","uuid":"u"})";
}

// The bytes passed in must already be zlib data, since the record declares that format. Base64
// lets them travel inside a JSON string, while logfile goes in as given, so it can hold a path
// such as "../../x".
std::string FileRecord(const std::string& logfile, const std::string& compressed)
{
    return R"({"app_name":"vexil_client","client_ip":"10.1.2.3","cur_version":"5",)"
           R"("type":"log","file_type":"core","logfile":")" +
           logfile + R"(","base64":1,"vm_id":"","uuid":"u","compress":"zlib","logdata":")" +
           zub::CAlgorithmUtil::toBase64(compressed) + R"("})";
}

// Works on the decoded bytes, not on the hex digits, so the result is still valid hex of the same
// length and gets as far as decryption. A 64-byte cipher has the lowest bit of byte 32 changed.
// The cipher must not be empty.
std::string FlipOneBit(const std::string& hex)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::fromHex(hex, cipher));
    cipher[cipher.size() / 2] = static_cast<char>(cipher[cipher.size() / 2] ^ 0x01);
    return zub::CAlgorithmUtil::toHex(cipher);
}

// One raw exchange, for requests an ordinary client would not make. The
// status of the reply, or -1.
int RawStatus(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Ten seconds for each send or receive, so that a receiver that never answers gives -1 instead
    // of hanging the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    // A request sent only in part counts as a failure. MSG_NOSIGNAL turns a connection closed by
    // the receiver into an error return; without it SIGPIPE would end the whole test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char reply[512];
        const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
        // "HTTP/1.1 404" is 12 characters, so a longer reply is sure to hold the full status code.
        if (got > 12) {
            reply[got] = '\0';
            // The code starts after the nine characters of "HTTP/1.1 ", and atoi stops at the
            // space behind it: "HTTP/1.1 404 Not Found" gives 404.
            status = std::atoi(reply + 9);
        }
    }
    ::close(fd);
    return status;
}

// The receiver is started once for the suite, so a test here must not assume an empty journal or
// an empty files directory.
class ReceiverRequestsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        s_receiver = new ReceiverProcess(s_dir->path(), kKey);
        ASSERT_TRUE(s_receiver->Start());
    }
    static void TearDownTestSuite()
    {
        delete s_receiver;
        delete s_dir;
    }

    static size_t JournalSize() { return ReadJournal(s_receiver->journalPath()).size(); }

    // The directory iterator throws if the directory is missing, so the receiver must have created
    // it before this is called.
    static std::vector<std::string> SavedFiles()
    {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(s_receiver->outDir() + "/files")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    static TempDir* s_dir;
    static ReceiverProcess* s_receiver;
};

TempDir* ReceiverRequestsTest::s_dir = nullptr;
ReceiverProcess* ReceiverRequestsTest::s_receiver = nullptr;

// The body is what Post sends or, in the raw test, the entire HTTP request with its headers.
struct BodyCase {
    const char* label;
    std::string body;
    int status;
};

TEST_F(ReceiverRequestsTest, AnswersEachBodyWithItsStatusAndJournalsOnlyTheAccepted)
{
    const std::string good = HexOf(ErrorRecord("fine"));
    // Spaces after the closing brace are legal JSON whitespace, so the padding changes the size of
    // the body and nothing else.
    std::string padded = Envelope(HexOf(ErrorRecord("padded to the limit")));
    padded.resize(kMaxBody, ' ');
    std::string oversized = padded + " ";

    // 400 stands for a wrong shape at some layer, 403 for proper hex that the key does not open,
    // 413 for size. Each bad body differs from a good one in one respect: "xy" replaces two digits
    // to keep the length even, while the appended "a" makes it odd. The cut at 30 characters
    // leaves nine hex digits in an unclosed string.
    const BodyCase cases[] = {
        {"accepted", Envelope(good), 200},
        {"not JSON", "this is not json", 400},
        {"JSON cut short", Envelope(good).substr(0, 30), 400},
        {"missing data", R"({"version":1})", 400},
        {"missing version", R"({"data":")" + good + R"("})", 400},
        {"extra member", R"({"version":1,"data":")" + good + R"(","x":1})", 400},
        {"version 2", R"({"version":2,"data":")" + good + R"("})", 400},
        {"data not a string", R"({"version":1,"data":[]})", 400},
        {"non-hex data", Envelope("xy" + good.substr(2)), 400},
        {"odd-length data", Envelope(good + "a"), 400},
        {"wrong key", Envelope(HexOf(ErrorRecord("fine"), "other!!!")), 403},
        {"one flipped bit", Envelope(FlipOneBit(good)), 403},
        {"record not an object", Envelope(HexOf(R"(["err_log"])")), 400},
        {"record not JSON", Envelope(HexOf("err_log")), 400},
        {"record of no known kind", Envelope(HexOf(R"({"type":"x"})")), 400},
        {"body of exactly 16 MiB", padded, 200},
        {"body over 16 MiB", oversized, 413},
    };
    const size_t before = JournalSize();
    size_t accepted = 0;
    for (const BodyCase& c : cases) {
        EXPECT_EQ(s_receiver->Post(c.body), c.status) << c.label;
        // Two of the cases expect 200, so the journal must grow by exactly two lines.
        accepted += c.status == 200 ? 1 : 0;
    }
    EXPECT_EQ(JournalSize(), before + accepted);
}

TEST_F(ReceiverRequestsTest, SavesATraversingLogfileInsideFiles)
{
    const std::string content = "not a core dump, but bytes\x01\x02";
    ASSERT_EQ(s_receiver->Post(
                  Envelope(HexOf(FileRecord("../../x", zub::CZipUtil::zlibCompress(content))))),
              200);

    // One step up from the files directory is the output directory, so a path followed literally
    // would leave x outside files; both likely places are checked.
    EXPECT_FALSE(TempDir::exists(s_dir->file("x")));
    EXPECT_FALSE(TempDir::exists(s_receiver->outDir() + "/x"));
    const std::vector<rapidjson::Document> journal = ReadJournal(s_receiver->journalPath());
    ASSERT_FALSE(journal.empty());
    const rapidjson::Value& record = journal.back()["record"];
    // The journal keeps the name as the sender gave it; only the name on disk is reduced to its
    // last part.
    EXPECT_STREQ(record["logfile"].GetString(), "../../x");
    const std::string saved = record["saved_file"].GetString();
    EXPECT_EQ(saved.rfind(s_receiver->outDir() + "/files/", 0), 0u) << saved;
    // The 11 characters are the client_ip from FileRecord and the bare file name, each behind an
    // underscore.
    EXPECT_EQ(saved.substr(saved.size() - 11), "_10.1.2.3_x") << saved;
    EXPECT_EQ(TempDir::read(saved), content);
    EXPECT_FALSE(record.HasMember("logdata"));
}

TEST_F(ReceiverRequestsTest, RefusesAZlibBombAndSavesNothing)
{
    // The zeros shrink to under 1 MiB. Base64 and hex together make that about 2.7 times larger,
    // still far below the 16 MiB body limit, so the 400 has to come from unpacking and not from
    // the size of the request.
    const std::string bomb = zub::CZipUtil::zlibCompress(std::string(129u * 1024 * 1024, '\0'));
    ASSERT_LT(bomb.size(), 1u << 20);
    const size_t before = JournalSize();
    const std::vector<std::string> filesBefore = SavedFiles();

    EXPECT_EQ(s_receiver->Post(Envelope(HexOf(FileRecord("bomb", bomb)))), 400);

    EXPECT_EQ(JournalSize(), before);
    EXPECT_EQ(SavedFiles(), filesBefore);
}

TEST_F(ReceiverRequestsTest, RefusesRequestsBeforeReadingTheirBodies)
{
    const std::string body = Envelope(HexOf(ErrorRecord("raw")));
    const std::string length = std::to_string(body.size());
    // The refusals can be decided from the request line and headers. The oversized case sends no
    // body at all, so a receiver that waited for one would run into the timeout and give -1. The
    // plain request at the end shows that RawStatus itself can get a 200, so the earlier refusals
    // are due to what each request changes.
    const BodyCase cases[] = {
        {"other path",
         "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + body, 404},
        {"GET", "GET /update HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"chunked",
         "POST /update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         411},
        {"no length", "POST /update HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + body, 411},
        {"compressed",
         "POST /update HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: "
         "4\r\n\r\nabcd",
         415},
        {"length announced over 16 MiB",
         "POST /update HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
        {"plain request",
         "POST /update HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + body, 200},
    };
    for (const BodyCase& c : cases) {
        EXPECT_EQ(RawStatus(s_receiver->port(), c.body), c.status) << c.label;
    }
}

TEST_F(ReceiverRequestsTest, AnswersConcurrentAgentsWithWholeLines)
{
    constexpr int kAgents = 8;
    constexpr int kReportsEach = 10;
    const size_t before = JournalSize();
    std::atomic<int> accepted{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
        // The agent number is copied because the loop variable moves on while the thread runs. The
        // counter is shared by reference and outlives the threads, which are joined below.
        agents.emplace_back([a, &accepted] {
            for (int r = 0; r < kReportsEach; ++r) {
                // The 2000 extra characters make long journal lines, so writes from different
                // connections that got mixed would show up as broken JSON.
                const std::string text = "agent " + std::to_string(a) + " report " +
                                         std::to_string(r) + std::string(2000, 'x');
                if (s_receiver->Post(Envelope(HexOf(ErrorRecord(text)))) == 200) {
                    ++accepted;
                }
            }
        });
    }
    for (std::thread& agent : agents) {
        agent.join();
    }
    EXPECT_EQ(accepted.load(), kAgents * kReportsEach);
    const std::vector<rapidjson::Document> journal = ReadJournal(s_receiver->journalPath());
    ASSERT_EQ(journal.size(), before + kAgents * kReportsEach);
    // Lines before this index belong to earlier tests. With 3 lines already there, the loop checks
    // indexes 3 to 82.
    for (size_t i = before; i < journal.size(); ++i) {
        ASSERT_TRUE(journal[i].IsObject());
        EXPECT_STREQ(journal[i]["kind"].GetString(), "error");
    }
}

TEST(ReceiverLifecycleTest, StopsCleanlyOnSigtermAndSigint)
{
    // Each signal gets its own directory and receiver, so the journal must hold exactly the one
    // report posted here.
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        ReceiverProcess receiver(dir.path(), kKey);
        ASSERT_TRUE(receiver.Start());
        EXPECT_EQ(receiver.Post(Envelope(HexOf(ErrorRecord("before stop")))), 200);
        EXPECT_EQ(receiver.Stop(signal), 0);
        EXPECT_NE(receiver.Output().find("stopped"), std::string::npos);
        EXPECT_EQ(ReadJournal(receiver.journalPath()).size(), 1u);
    }
}

TEST(ReceiverLifecycleTest, RefusesToStartWithoutAUsableKey)
{
    TempDir dir;
    const std::string conf = dir.write("bad.conf", "payload_key = short\n");
    // Port 0 lets the system choose a free port, so a port in use cannot be the reason for the
    // failure.
    const ProgramResult result = RunProgram({VEXIL_REPORT_BIN, "serve", "--listen", "127.0.0.1:0",
                                             "--conf", conf, "--out", dir.file("out")},
                                            "");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("payload_key"), std::string::npos);
    // The message must name the setting but not repeat its value, which is a secret. As the value
    // here is the word "short", the message cannot use that word for the length either.
    EXPECT_EQ(result.err.find("short"), std::string::npos);
}

// The input goes to the command's standard input, and the message is a fragment to look for in its
// error output.
struct DecodeFailureCase {
    const char* label;
    std::string input;
    const char* message;
};

TEST(DecodeCommandTest, SaysWhyAndExitsNonZero)
{
    TempDir dir;
    const std::string conf = dir.write("receiver.conf", "payload_key = " + kKey + "\n");
    const std::string hex = HexOf(ErrorRecord("decoded"));
    // Each input is broken so that only one message fits. Dropping the first digit makes the
    // length odd, while 40 digits are an even 20 bytes, valid as hex but too few for the record.
    const DecodeFailureCase cases[] = {
        {"wrong key", HexOf(ErrorRecord("x"), "other!!!"), "wrong payload key"},
        {"bad hex", "zz" + hex.substr(2), "not hex"},
        {"odd length", hex.substr(1), "odd length"},
        {"truncated envelope", Envelope(hex).substr(0, 50), "not JSON"},
        {"truncated data", hex.substr(0, 40), "truncated"},
        {"empty input", "", "empty"},
    };
    for (const DecodeFailureCase& c : cases) {
        const ProgramResult result =
            RunProgram({VEXIL_REPORT_BIN, "decode", "--conf", conf, "-"}, c.input);
        EXPECT_EQ(result.status, 1) << c.label;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.label << ": " << result.err;
        // Nothing may reach standard output on failure, so a script reading it cannot take a
        // partial record for a whole one.
        EXPECT_TRUE(result.out.empty()) << c.label;
    }

    const ProgramResult ok =
        RunProgram({VEXIL_REPORT_BIN, "decode", "--conf", conf, "-"}, Envelope(hex) + "\n");
    EXPECT_EQ(ok.status, 0) << ok.err;
    rapidjson::Document printed;
    printed.Parse(ok.out.c_str());
    ASSERT_TRUE(printed.IsObject()) << ok.out;
    EXPECT_STREQ(printed["logdata"].GetString(), "decoded");
    // Parsing cannot see layout, so this checks that the record is printed one member to a line
    // with two spaces of indent.
    EXPECT_NE(ok.out.find("\n  \"type\": \"err_log\",\n"), std::string::npos);
}

TEST(DecodeCommandTest, ExtractsAFileReportsContent)
{
    TempDir dir;
    const std::string conf = dir.write("receiver.conf", "payload_key = " + kKey + "\n");
    std::string content;
    for (int i = 0; i < 100000; ++i) {
        // The values run from 0 to 250 and repeat after 251 bytes, so zero bytes and bytes above
        // 127 are covered; i = 2 gives 262 % 251 = 11.
        content.push_back(static_cast<char>(i * 131 % 251));
    }
    const std::string input =
        dir.write("request.json",
                  Envelope(HexOf(FileRecord("../core.42", zub::CZipUtil::zlibCompress(content)))));

    const ProgramResult result = RunProgram(
        {VEXIL_REPORT_BIN, "decode", "--conf", conf, input, "--extract", dir.file("out")}, "");

    EXPECT_EQ(result.status, 0) << result.err;
    // The "../" of the logfile is dropped, and the output directory, which the test does not
    // create, is made by the command.
    EXPECT_EQ(TempDir::read(dir.file("out/core.42")), content);
    EXPECT_NE(result.err.find("extracted"), std::string::npos);
}

// The arguments start after "send". The first also labels failures, so the list must not be empty.
struct SendCase {
    std::vector<std::string> args;
    int status;
    const char* kind;  // what the receiver journals, or nullptr for nothing
};

// `vexil-agent-tool send` drives the library as an operator's script would.
TEST(SendCommandTest, SendsEachKindAndExitsByTheResult)
{
    TempDir app;
    TempDir work;
    ReceiverProcess receiver(work.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    // The receiver has to be running first, because its address goes into this file.
    app.write("conf/report.conf",
              "server = " + receiver.server() + "\npayload_key = " + kKey + "\n");
    app.write("conf/agent.conf", "identity_ip = 192.0.2.99\nclient_version = 1.0-send\n");
    const std::string dump = app.write("core.7", std::string(5000, 'c'));
    ::setenv("VEXIL_APP_DIR", app.path().c_str(), 1);
    ::unsetenv("VEXIL_REPORT_CONF");
    ::unsetenv("VEXIL_AGENT_CONF");

    // The order matters for the cached report: the first replay finds no file and still succeeds,
    // cache-killself then writes one without sending, and the second replay sends it. Status 1
    // means there was nothing to send, 2 means bad arguments.
    const SendCase cases[] = {
        {{"error", "--errno", "5", "disk full"}, 0, "error"},
        // Each run is a new process with a new report gate: posted again.
        {{"error", "--errno", "5", "disk full"}, 0, "error"},
        {{"crash", "SIGSEGV", "#0 main"}, 0, "crash"},
        {{"crash", "--host-info", "SIGBUS", "#0 main"}, 0, "crash"},
        {{"killself", "--reason", "4", "watchdog"}, 0, "killself"},
        {{"lastlog", "100000"}, 1, nullptr},  // nothing logged today
        {{"replay-killself"}, 0, nullptr},    // no cache file
        {{"cache-killself", "--reason", "6", "upgrade"}, 0, nullptr},
        {{"replay-killself"}, 0, "killself"},
        {{"dump", dump, "sendtool"}, 0, "file"},
        {{"meminfo"}, 0, "file"},
        {{"error", "--errno", "x", "text"}, 2, nullptr},
        {{"crash", "only-one"}, 2, nullptr},
        {{"nosuchkind"}, 2, nullptr},
    };
    // Collected in the order of the runs and compared with the whole journal, so a missing, extra
    // or misplaced report fails the test. The table above gives eight.
    std::vector<std::string> expectedKinds;
    for (const SendCase& c : cases) {
        std::vector<std::string> argv = {VEXIL_AGENT_TOOL_BIN, "send"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult result = RunProgram(argv, "");
        EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.out << result.err;
        if (c.kind != nullptr) {
            expectedKinds.push_back(c.kind);
        }
    }
    ::unsetenv("VEXIL_APP_DIR");
    EXPECT_FALSE(TempDir::exists(dump));

    std::vector<std::string> kinds;
    for (const rapidjson::Document& line : ReadJournal(receiver.journalPath())) {
        kinds.push_back(line["kind"].GetString());
        // Error records carry the address as identity_ip, the other kinds as client_ip.
        EXPECT_STREQ(line["record"].HasMember("client_ip")
                         ? line["record"]["client_ip"].GetString()
                         : line["record"]["identity_ip"].GetString(),
                     "192.0.2.99");
    }
    EXPECT_EQ(kinds, expectedKinds);
}

}  // namespace
