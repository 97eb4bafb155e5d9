// Every report kind from the real library and stand-in host to a running
// `vexil-report serve`, read back from its journal and compared member by
// member with what the kind prescribes for this test's configuration.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ReceiverProcess.h"
#include "ReportDecoder.h"
#include "ReportError.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/LogMessage.h"
#include "zubUtil/StringUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

// Calls the reporting library inside this process, lets it post to a running receiver, and
// compares the journaled records with lists of expected members, including their types and order.
// The fixture fixes the address, uuid and version through configuration files, while values that
// depend on the machine, such as system information and threads, are asked of CConfig and CMonitor
// during the test. Journal sizes are checked as absolute numbers, so each test needs a journal
// that no earlier test has written to.
const std::string kKey = "It3g!k#y";
const std::string kIdentityIp = "10.20.30.40";
const std::string kMachineUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kClientVersion = "7.3.1-test";

// isInt decides which value ExpectRecord compares, number or text; the other one is ignored.
struct Member {
    std::string name;
    bool isInt;
    std::string text;
    int64_t number;
};

Member S(const std::string& name, const std::string& text)
{
    return {name, false, text, 0};
}

Member I(const std::string& name, int64_t number)
{
    return {name, true, "", number};
}

// Takes the length from the value, so a zero byte inside the string does not cut it short.
std::string Text(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// A thread's run state changes from one look to the next; its id and name
// do not.
std::string WithoutThreadStates(std::string text)
{
    // "state=" is six characters, so the character at + 6 is the state itself: "state=R" becomes
    // "state=?". The bounds check covers a text that ends right after the equals sign, and the
    // search resumes behind the replaced character.
    for (size_t at = text.find("state="); at != std::string::npos && at + 6 < text.size();
         at = text.find("state=", at + 7)) {
        text[at + 6] = '?';
    }
    return text;
}

// Compares position by position, so a record with the right members in another order fails. The
// ASSERT macros leave only this helper; the calling test goes on.
void ExpectRecord(const rapidjson::Value& record, const std::vector<Member>& expected)
{
    ASSERT_TRUE(record.IsObject());
    // Equal counts are needed before the loop, which uses the record's position as an index into
    // the expected list.
    ASSERT_EQ(record.MemberCount(), expected.size()) << intake::ToCompactJson(record);
    size_t i = 0;
    for (auto m = record.MemberBegin(); m != record.MemberEnd(); ++m, ++i) {
        const Member& want = expected[i];
        EXPECT_EQ(Text(m->name), want.name) << "member " << i;
        if (want.isInt) {
            // The type is checked before the value is read, because rapidjson's getters require
            // the matching type.
            ASSERT_TRUE(m->value.IsInt64()) << want.name << " is not a number";
            EXPECT_EQ(m->value.GetInt64(), want.number) << want.name;
        } else {
            ASSERT_TRUE(m->value.IsString()) << want.name << " is not a string";
            // The threads are listed once for the report and again for the expected text, so their
            // states may differ between the two.
            if (want.name == "backtrace_info") {
                EXPECT_EQ(WithoutThreadStates(Text(m->value)), WithoutThreadStates(want.text));
            } else {
                EXPECT_EQ(Text(m->value), want.text) << want.name;
            }
        }
    }
}

// Asked again at the time of the check, so a match relies on the text being the same as when the
// report was made.
std::string SysInfo()
{
    std::string text;
    (void)CSingleton<CConfig>::GetInstance()->GetSysInfo(text);
    return text;
}

std::string ThreadsInfo()
{
    std::string text;
    (void)CSingleton<CMonitor>::GetInstance()->GetThreadsInfo(text, nullptr);
    return text;
}

bool Usable(const std::string& address)
{
    return address.find("127.0.0.1") == std::string::npos &&
           address.find("0.0.0.0") == std::string::npos;
}

// Rebuilds the address block expected at the end of a crash report with host information. If the
// list cannot be read, the heading alone is expected.
std::string HostIpListText()
{
    std::string text = "\nHost Ip List:\n";
    std::vector<std::string> list;
    if (!CSingleton<CConfig>::GetInstance()->GetLocalIpList(list, 512)) {
        return text;
    }
    for (const std::string& address : list) {
        if (!Usable(address)) {
            continue;
        }
        text += " " + address;
        if (text.size() > 128) {
            break;
        }
    }
    return text;
}

// A part the configuration cannot supply is left out. Build time 1700000000 and commit abc123 give
// "_b1700000000_gabc123"; with neither, the tag is empty.
std::string BuildTag()
{
    CConfig* config = CSingleton<CConfig>::GetInstance();
    std::string tag;
    std::string scratch;
    if (config->GetBuildUnixTime(scratch)) {
        tag += "_b" + scratch;
    }
    scratch.clear();
    if (config->GetBuildGitCommit(scratch)) {
        tag += "_g" + scratch;
    }
    return tag;
}

// The seed is fixed and the standard defines the generator's sequence, so every run gets the same
// bytes. Such data hardly compresses, which keeps the upload close to its full size.
std::string RandomBytes(size_t size)
{
    std::mt19937 generator(20240501);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Supplies a fixed text that MemoryMapReport can look for at the end of the uploaded map.
class WatchText : public IMemWatch {
public:
    bool CollectMemInfo(std::string& text) override
    {
        text = "agent memory: 42 pools\n";
        return true;
    }
};

// One application directory with known settings, one receiver, the agent's
// objects created as an agent creates them.
class ReportKindsTest : public ::testing::Test {
protected:
    // The order counts. The receiver starts before its address is written to report.conf, and the
    // environment and both files are in place before the two singletons are created. The override
    // variables are cleared so that values from the caller's shell do not take part.
    static void SetUpTestSuite()
    {
        s_app = new TempDir();
        s_work = new TempDir();
        ::unsetenv("VEXIL_REPORT_CONF");
        ::unsetenv("VEXIL_AGENT_CONF");
        ::setenv("VEXIL_APP_DIR", s_app->path().c_str(), 1);
        s_receiver = new ReceiverProcess(s_work->path(), kKey);
        ASSERT_TRUE(s_receiver->Start());
        PointAt(s_receiver->server());
        s_app->write("conf/agent.conf", "identity_ip = " + kIdentityIp +
                                            "\nmachine_uuid = " + kMachineUuid +
                                            "\nclient_version = " + kClientVersion + "\n");
        (void)CSingleton<CConfig>::NewInstance();
        (void)CSingleton<CMonitor>::NewInstance();
    }
    static void TearDownTestSuite()
    {
        // The receiver goes before the directory it works in.
        delete s_receiver;
        delete s_work;
        delete s_app;
    }

    static void PointAt(const std::string& server)
    {
        // A new file each time, so that the library sees the change.
        const std::string conf = s_app->file("conf/report.conf");
        s_app->write("conf/report.conf.new",
                     "server = " + server + "\npayload_key = " + kKey + "\n");
        // On one file system a rename replaces the target in a single step, so a reader finds
        // either the old settings or the new ones, never half a file.
        std::filesystem::rename(conf + ".new", conf);
    }

    static std::vector<rapidjson::Document> Journal()
    {
        return ReadJournal(s_receiver->journalPath());
    }

    // The result refers into the vector passed in, so the caller must keep the journal in a
    // variable, and must check that it is not empty, since back() on an empty vector is undefined.
    static const rapidjson::Value& LastRecord(const std::vector<rapidjson::Document>& journal)
    {
        return journal.back()["record"];
    }

    // The line number in the text makes the lines of one call differ, so a tail of the log can be
    // told from any other stretch of it.
    static void WriteLog(int lines)
    {
        for (int i = 0; i < lines; ++i) {
            zub::CLogMessage::GetInstance()->log(zub::ZUB_LOG_INFO, "IntegrationTest", __LINE__,
                                                 "line %d of the agent's log, some words", i);
        }
    }

    // Returns the first file whose name starts with "data.", or an empty string if there is none.
    // The data directory must exist, as the iterator throws otherwise.
    static std::string LogFileContent()
    {
        for (const auto& entry : std::filesystem::directory_iterator(s_app->file("data"))) {
            if (entry.path().filename().string().rfind("data.", 0) == 0) {
                return TempDir::read(entry.path().string());
            }
        }
        return {};
    }

    static std::string AppName() { return zub::CToolUtil::GetApplicationFileName(); }

    static TempDir* s_app;
    static TempDir* s_work;
    static ReceiverProcess* s_receiver;
};

TempDir* ReportKindsTest::s_app = nullptr;
TempDir* ReportKindsTest::s_work = nullptr;
ReceiverProcess* ReportKindsTest::s_receiver = nullptr;

TEST_F(ReportKindsTest, ErrorReport)
{
    // Quotes, newline, tab, backslash and a control character all need escaping in JSON, so this
    // shows that the text survives the trip unchanged. The error number -7 shows that a negative
    // value does too.
    const std::string text = "disk \"full\"\n\ttab \\ end \x01";
    ASSERT_TRUE(CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(-7)));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_STREQ(journal[0]["kind"].GetString(), "error");
    // The port after the colon changes from run to run, so only the start is compared.
    EXPECT_EQ(Text(journal[0]["peer"]).rfind("127.0.0.1:", 0), 0u);
    ExpectRecord(LastRecord(journal),
                 {S("type", "err_log"), S("vm_id", ""), S("app_name", AppName()),
                  S("identity_ip", kIdentityIp), I("error_no", -7),
                  S("app_version", kClientVersion), S("logdata", text), S("uuid", kMachineUuid)});
}

TEST_F(ReportKindsTest, LastLogReport)
{
    WriteLog(200);
    // Read before sending, so the expected tail is right only while nothing more is logged in
    // between.
    const std::string log = LogFileContent();
    constexpr long kTail = 2048;
    // The log must be longer than the tail, or nothing would be cut off and the test would prove
    // little.
    ASSERT_GT(log.size(), static_cast<size_t>(kTail));
    std::string tail = log.substr(log.size() - kTail);
    // A cut at a byte count can land inside a line, so everything up to the first newline is
    // dropped. Without a newline, npos + 1 wraps to 0 and the tail stays whole.
    tail = tail.substr(tail.find('\n') + 1);

    ASSERT_TRUE(CReportError::SendLastLog(kTail));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    ExpectRecord(LastRecord(journal),
                 {S("type", "err_log"), S("vm_id", ""), S("app_name", AppName()),
                  S("identity_ip", kIdentityIp), I("error_no", 2), S("app_version", kClientVersion),
                  S("logdata", zub::CAlgorithmUtil::toBase64(tail)), S("uuid", kMachineUuid)});
}

TEST_F(ReportKindsTest, CrashReportWithoutHostInfo)
{
    // The spaces at both ends must arrive as they are; a crash backtrace is not trimmed, unlike
    // that of a kill-self report.
    const std::string backtrace = "  #0 0x1 in a()\n#1 0x2 in b()  ";
    ASSERT_TRUE(CReportError::SendCrashInfo("SIGSEGV", backtrace, false));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_STREQ(journal[0]["kind"].GetString(), "crash");
    ExpectRecord(LastRecord(journal),
                 {S("client_name", AppName()), S("client_ip", kIdentityIp),
                  S("client_version", kClientVersion), S("type", "clientcrash"),
                  S("crash_info", "SIGSEGV " + SysInfo()), S("uuid", kMachineUuid),
                  S("backtrace_info", backtrace)});
}

TEST_F(ReportKindsTest, CrashReportWithHostInfo)
{
    const std::string backtrace = "#0 0x1 in a()";
    // An empty signal name still leaves the separating space, hence the leading blank in the
    // expected crash_info.
    ASSERT_TRUE(CReportError::SendCrashInfo("", backtrace, true));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    ExpectRecord(LastRecord(journal),
                 {S("client_name", AppName()), S("client_ip", kIdentityIp),
                  S("client_version", kClientVersion), S("type", "clientcrash"),
                  S("crash_info", " " + SysInfo()), S("uuid", kMachineUuid),
                  S("backtrace_info", backtrace + ThreadsInfo() + "\n" + HostIpListText())});
}

TEST_F(ReportKindsTest, KillSelfReportWithItsContextGiven)
{
    // The name, version and backtrace given here take the place of the configured and gathered
    // ones. The backtrace is trimmed at its ends only: the newline and the space before "next"
    // stay.
    ASSERT_TRUE(CReportError::SendKillSelfInfo("stopping",
                                               static_cast<CReportError::_enKillSelf>(9), "clientX",
                                               "1.2.3", "  \n bt line\n next \t\n"));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_STREQ(journal[0]["kind"].GetString(), "killself");
    ExpectRecord(
        LastRecord(journal),
        {S("client_name", "clientX"), S("client_ip", kIdentityIp), S("client_version", "1.2.3"),
         I("kill_reason", 9), S("kill_info", "stopping " + SysInfo()), S("type", "killself"),
         S("uuid", kMachineUuid), S("backtrace_info", "bt line\n next")});
}

TEST_F(ReportKindsTest, KillSelfReportWithGatheredContext)
{
    // With the last arguments left out, the name and version come from the application and its
    // configuration, and the thread list serves as the backtrace.
    ASSERT_TRUE(
        CReportError::SendKillSelfInfo("watchdog", static_cast<CReportError::_enKillSelf>(3)));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    ExpectRecord(
        LastRecord(journal),
        {S("client_name", AppName()), S("client_ip", kIdentityIp),
         S("client_version", kClientVersion), I("kill_reason", 3),
         S("kill_info", "watchdog " + SysInfo()), S("type", "killself"), S("uuid", kMachineUuid),
         S("backtrace_info", zub::CStringUtil::stringTrimmed(ThreadsInfo()))});
}

TEST_F(ReportKindsTest, CachedKillSelfDecodesAndIsKeptUntilTheServerTakesIt)
{
    WriteLog(400);  // more than the 15360 bytes sent after a replay
    const std::string path = CReportError::GetKillSelfCacheFilePath(AppName());
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "upgrade",
                                                static_cast<CReportError::_enKillSelf>(5)));
    // Built right after caching, so that the system and thread texts describe the same moment as
    // the cached report.
    const std::vector<Member> expected = {
        S("client_name", AppName()),
        S("client_ip", kIdentityIp),
        S("client_version", kClientVersion),
        I("kill_reason", 5),
        S("kill_info", "upgrade " + SysInfo()),
        S("type", "killself"),
        S("uuid", kMachineUuid),
        S("backtrace_info", zub::CStringUtil::stringTrimmed(ThreadsInfo()))};

    // The cache file is bare hex text; decode takes it as it is.
    const ProgramResult decoded =
        RunProgram({VEXIL_REPORT_BIN, "decode", "--conf", s_receiver->confPath(), path}, "");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    rapidjson::Document printed;
    printed.Parse(decoded.out.c_str());
    ExpectRecord(printed, expected);
    EXPECT_NE(decoded.err.find("kind: killself"), std::string::npos);

    // A server that refuses: the replay fails and the file stays.
    const RefusingPort refusing;
    PointAt(refusing.server());
    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(path));
    EXPECT_TRUE(TempDir::exists(path));
    // Confirms that the failed attempt did not reach the real receiver by its old address.
    EXPECT_TRUE(Journal().empty());

    PointAt(s_receiver->server());
    ASSERT_TRUE(CReportError::ReportCachedKillSelfInfo(path));
    EXPECT_FALSE(TempDir::exists(path));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_STREQ(journal[0]["kind"].GetString(), "killself");
    ExpectRecord(journal[0]["record"], expected);
    // ExpectRecord masks thread states, but this comparison does not. It holds only if the replay
    // sent the cached text itself and did not gather the threads anew.
    EXPECT_EQ(intake::ToCompactJson(journal[0]["record"]), intake::ToCompactJson(printed));

    // Then the tail of the log, as a last-log report.
    const rapidjson::Value& lastLog = journal[1]["record"];
    EXPECT_STREQ(journal[1]["kind"].GetString(), "error");
    EXPECT_EQ(lastLog["error_no"].GetInt(), 2);
    std::string tail;
    ASSERT_TRUE(zub::CAlgorithmUtil::fromBase64(Text(lastLog["logdata"]), tail));
    // The first, partial line is dropped from the 15360 bytes; this bound leaves room for a line
    // of up to 359.
    EXPECT_GT(tail.size(), 15000u);
    // Searched for anywhere in the file instead of at its end, because the log may have grown
    // since the report was made.
    EXPECT_NE(LogFileContent().find(tail), std::string::npos);
}

TEST_F(ReportKindsTest, CoreDumpIsRestoredByteForByte)
{
    const std::string content = RandomBytes(300 * 1024);
    const std::string path = s_app->write("core.4242", content);

    ASSERT_TRUE(CReportError::SendDumpFile(path, "it-app"));
    // The library removes the dump once it has been sent.
    EXPECT_FALSE(TempDir::exists(path));

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_STREQ(journal[0]["kind"].GetString(), "file");
    // Named by the time received, the sender and the upload name.
    const std::string saved = Text(LastRecord(journal)["saved_file"]);
    const std::string tail = "_" + kIdentityIp + "_it-app" + BuildTag() + "_core.4242";
    // The name begins with the time received, so the test can fix only the first two digits of the
    // year.
    EXPECT_EQ(saved.rfind(s_receiver->outDir() + "/files/20", 0), 0u) << saved;
    // The smaller of the two sizes keeps the start position from going below zero, so a name that
    // is too short gives a failed comparison and not an exception.
    EXPECT_EQ(saved.substr(saved.size() - std::min(saved.size(), tail.size())), tail);
    // The path is taken from the record itself, so its entry here proves only the member's place;
    // its value is checked above. The journal has saved_file and saved_size where the request
    // carried logdata.
    ExpectRecord(LastRecord(journal),
                 {S("app_name", "vexil_client"), S("client_ip", kIdentityIp),
                  S("cur_version", kClientVersion), S("type", "log"), S("file_type", "core"),
                  S("logfile", "it-app" + BuildTag() + "_core.4242"), I("base64", 1),
                  S("vm_id", ""), S("uuid", kMachineUuid), S("compress", "zlib"),
                  S("saved_file", saved), I("saved_size", static_cast<int64_t>(content.size()))});
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data twice.
    EXPECT_TRUE(TempDir::read(saved) == content) << "the saved dump differs";
}

TEST_F(ReportKindsTest, MemoryMapReport)
{
    WatchText watch;
    CReportError::SetMemWatch(&watch);
    // Starts as true so that, on a machine without that mapping, the last check fails unless the
    // call sets it to false.
    bool nscdHostsSeen = true;
    CReportError::SendMemInfo(nscdHostsSeen);
    // The watch is a local object, so the library must let go of it before the test returns, which
    // the assertions below may do early.
    CReportError::SetMemWatch(nullptr);

    const std::vector<rapidjson::Document> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    const rapidjson::Value& record = LastRecord(journal);
    const std::string saved = Text(record["saved_file"]);
    EXPECT_EQ(saved.rfind(s_receiver->outDir() + "/files/", 0), 0u) << saved;
    EXPECT_EQ(saved.substr(saved.size() - 6), "_smaps");
    // The size of the map cannot be known beforehand. It is copied from the record here and
    // checked against the saved file below.
    ExpectRecord(record,
                 {S("app_name", "vexil_client"), S("client_ip", kIdentityIp),
                  S("cur_version", kClientVersion), S("type", "log"), S("file_type", "core"),
                  S("logfile", "smaps"), I("base64", 1), S("vm_id", ""), S("uuid", kMachineUuid),
                  S("compress", "zlib"), S("saved_file", saved),
                  I("saved_size", record["saved_size"].GetInt64())});

    const std::string map = TempDir::read(saved);
    EXPECT_EQ(map.size(), static_cast<size_t>(record["saved_size"].GetInt64()));
    ASSERT_GT(map.size(), 100u);
    // Each mapping starts with its address in hexadecimal, so the first character of the map must
    // be a hex digit.
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(map[0])));
    // Private mappings with no access rights are expected to be left out.
    EXPECT_EQ(map.find("---p"), std::string::npos);
    // The 23 characters are the whole text from WatchText, newline included, so it must come after
    // the mappings.
    EXPECT_EQ(map.substr(map.size() - 23), "agent memory: 42 pools\n");
    EXPECT_EQ(nscdHostsSeen, map.find("/var/db/nscd/hosts") != std::string::npos);
}

}  // namespace
