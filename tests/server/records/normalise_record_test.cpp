#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>

#include "HostileText.h"
#include "NormaliseRecord.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using records::Arrival;
using records::CheckRecord;
using records::NormaliseRecord;

rapidjson::Document Parse(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

std::string ErrorRecord(int number, const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":"vexil-agent","identity_ip":"10.20.30.40",)"
           R"("error_no":)" +
           std::to_string(number) + R"(,"app_version":"7.1","logdata":")" + text +
           R"(","uuid":"4c4c4544"})";
}

std::string FileRecord(const std::string& logfile)
{
    return R"({"app_name":"vexil_client","client_ip":"10.0.0.9","cur_version":"7.2",)"
           R"("type":"log","file_type":"core","logfile":")" +
           logfile +
           R"(","base64":1,"vm_id":"","uuid":"u-9","compress":"zlib","logdata":"eJwDAAAAAAE="})";
}

const std::string kCrash =
    R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"7.1",)"
    R"("type":"clientcrash","crash_info":"signal 11 (SIGSEGV) at address 0x10 Linux 6.1.0-18-amd64 x86_64",)"
    R"("uuid":"4c4c4544","backtrace_info":"bin(main+0x91) [0x55d0c0a00f11]\n"})";
const std::string kKillSelf =
    R"({"client_name":"vexil-monitor","client_ip":"10.20.30.41","client_version":"7.0",)"
    R"("kill_reason":3,"kill_info":"memory limit exceeded: 512 MiB Linux 6.1.0","type":"killself",)"
    R"("uuid":"","backtrace_info":"tid=1 name=m state=S"})";

model::Event Normalised(const std::string& record, const Arrival& arrival = {})
{
    model::Event event;
    std::string reason;
    const rapidjson::Document document = Parse(record);
    EXPECT_TRUE(NormaliseRecord(document, CheckRecord(document), arrival, event, reason)) << reason;
    return event;
}

TEST(NormaliseRecord, EachRecordBecomesItsKindWithItsHostValues)
{
    const std::string tail = zub::CAlgorithmUtil::toBase64("first\nsecond line\nlast line\n");
    const struct {
        std::string record;
        model::EventKind kind;
        std::string app, hostIp, uuid, version;
        bool hasCode;
        int64_t code;
        std::string title;
    } cases[] = {
        {ErrorRecord(17, "disk quota exceeded on /var/log/vexil"), model::EventKind::kError,
         "vexil-agent", "10.20.30.40", "4c4c4544", "7.1", true, 17,
         "error 17: disk quota exceeded on /var/log/vexil"},
        {ErrorRecord(-4, ""), model::EventKind::kError, "vexil-agent", "10.20.30.40", "4c4c4544",
         "7.1", true, -4, "error -4:"},
        {ErrorRecord(2, tail), model::EventKind::kLastLog, "vexil-agent", "10.20.30.40", "4c4c4544",
         "7.1", true, 2, "log tail, 28 bytes, 3 lines: last line"},
        {ErrorRecord(2, "not base64!"), model::EventKind::kLastLog, "vexil-agent", "10.20.30.40",
         "4c4c4544", "7.1", true, 2, "log tail (not Base64 text)"},
        {kCrash, model::EventKind::kCrash, "vexil-agent", "10.20.30.40", "4c4c4544", "7.1", false,
         0, "signal 11 (SIGSEGV) at address 0x10"},
        {kKillSelf, model::EventKind::kKillSelf, "vexil-monitor", "10.20.30.41", "", "7.0", true, 3,
         "kill-self reason 3: memory limit exceeded: 512 MiB"},
        {FileRecord("korvalinmonitor_b1797897600_g3f2c9e1_core.4242"), model::EventKind::kCoreDump,
         "korvalinmonitor", "10.0.0.9", "u-9", "7.2", false, 0, "core dump of korvalinmonitor"},
        {FileRecord("smaps"), model::EventKind::kMemoryMap, "vexil_client", "10.0.0.9", "u-9",
         "7.2", false, 0, "memory map, 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const model::Event event = Normalised(c.record);
        EXPECT_EQ(model::EventKindName(event.kind), model::EventKindName(c.kind));
        EXPECT_EQ(event.app, c.app);
        EXPECT_EQ(event.hostIp, c.hostIp);
        EXPECT_EQ(event.hostUuid, c.uuid);
        EXPECT_EQ(event.clientVersion, c.version);
        EXPECT_EQ(event.hasCode, c.hasCode);
        EXPECT_EQ(event.code, c.code);
        EXPECT_EQ(event.title, c.title);
    }
}

// A file report's "app_name" is fixed for every upload: a memory map names
// its program in its first region mapped from a file.
TEST(NormaliseRecord, AMemoryMapIsFiledUnderTheProgramItsMapNames)
{
    const std::string executable =
        "55d0c0a4e000-55d0c0a50000 r--p 00000000 08:01 1234567                    "
        "/opt/demo/bin/demo-agent\nSize:                  8 kB\nRss:   4 kB\n"
        "55d0c0a50000-55d0c0a58000 r-xp 00002000 08:01 1234567  /opt/demo/bin/demo-agent\n"
        "7f2a1c400000-7f2a1c428000 r--p 00000000 08:01 42 /usr/lib/x86_64-linux-gnu/libc.so.6\n";
    const struct {
        std::string head;
        std::string app;
    } cases[] = {
        {executable, "demo-agent"},
        // Anonymous regions and pseudo-files before it name nothing.
        {"55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                          [heap]\n"
         "55d0c1021000-55d0c1022000 rw-p 00000000 00:00 0\n" +
             executable,
         "demo-agent"},
        {"400000-401000 r-xp 00000000 08:01 77 /usr/sbin/korvalinmonitor (deleted)\n",
         "korvalinmonitor"},
        // A path with blanks is the rest of the header line.
        {"400000-401000 r-xp 00000000 08:01 77 /opt/my agent/run agent\n", "run agent"},
        // A line cut by the head's end names nothing.
        {"400000-401000 r-xp 00000000 08:01 77 /opt/demo/bin/demo-ag", "vexil_client"},
        {"", "vexil_client"},
        {"Size: 8 kB\n/etc/passwd\n", "vexil_client"},
        {"400000-401000 r-xp 00000000 08:01 77 relative/name\n", "vexil_client"},
        {"400000-401000 r-xp 00000000 08:01 77 /opt/dir/\n", "vexil_client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Arrival arrival;
        arrival.contentHead = c.head;
        const model::Event event = Normalised(FileRecord("smaps"), arrival);
        EXPECT_EQ(event.kind, model::EventKind::kMemoryMap);
        EXPECT_EQ(event.app, c.app);
    }
    // A core dump keeps the program its upload name gives, whatever its content.
    Arrival arrival;
    arrival.contentHead = executable;
    EXPECT_EQ(Normalised(FileRecord("korvalinmonitor_core.4242"), arrival).app, "korvalinmonitor");
    // An agent's hostile path becomes one bounded line.
    arrival.contentHead =
        "400000-401000 r-xp 00000000 08:01 77 /x/" + std::string(400, 'a') + "\r<b>\n";
    const model::Event hostile = Normalised(FileRecord("smaps"), arrival);
    EXPECT_LE(hostile.app.size(), records::kMaxIdentity);
    EXPECT_EQ(hostile.app.find('\r'), std::string::npos);
}

TEST(NormaliseRecord, ArrivalIsKeptAndAFileReportNamesItsBlob)
{
    Arrival arrival;
    arrival.receivedMs = 1797897600123;
    arrival.peer = "10.0.0.9:40000";
    arrival.bodySize = 4321;
    arrival.blobSha256 = std::string(64, 'a');
    arrival.blobSize = 59;
    const model::Event event = Normalised(FileRecord("agent_core.77"), arrival);
    EXPECT_EQ(event.receivedMs, 1797897600123);
    EXPECT_EQ(event.peer, "10.0.0.9:40000");
    EXPECT_EQ(event.bodySize, 4321);
    EXPECT_EQ(event.blobSha256, std::string(64, 'a'));
    EXPECT_EQ(event.blobSize, 59);
    EXPECT_EQ(event.fileName, "agent_core.77");
    EXPECT_EQ(event.record,
              R"({"app_name":"vexil_client","client_ip":"10.0.0.9","cur_version":"7.2",)"
              R"("type":"log","file_type":"core","logfile":"agent_core.77","base64":1,"vm_id":"",)"
              R"("uuid":"u-9","compress":"zlib","blob_sha256":")" +
                  std::string(64, 'a') + R"("})");
}

TEST(NormaliseRecord, TheRecordIsKeptAsSentExceptForInvalidUtf8)
{
    const std::string sent = ErrorRecord(9, "tab\\there \\\"quoted\\\" \\u0000 caf\xC3\xA9");
    EXPECT_EQ(Normalised(sent).record, sent);

    // Bytes that are not UTF-8 become U+FFFD in the kept record and the title.
    const model::Event event = Normalised(ErrorRecord(9, "bad \xff\xfe byte"));
    EXPECT_NE(event.record.find("bad \xEF\xBF\xBD\xEF\xBF\xBD byte"), std::string::npos)
        << event.record;
    EXPECT_EQ(event.title, "error 9: bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(NormaliseRecord, TitlesAreOneBoundedLineWithoutControlBytes)
{
    const model::Event forged = Normalised(
        ErrorRecord(1, R"(line one\n2026-12-24 INFO forged\r\n\u001b[2J\u0007  end\u0000)"));
    EXPECT_EQ(forged.title, "error 1: line one 2026-12-24 INFO forged [2J end");

    const model::Event huge = Normalised(ErrorRecord(1, std::string(5000, 'x')));
    EXPECT_EQ(huge.title.size(), records::kMaxTitle);
    EXPECT_EQ(huge.title.substr(huge.title.size() - 3), "...");

    // A cut never splits a character: 2-byte characters from an odd offset.
    std::string accents;
    for (int i = 0; i < 300; ++i) {
        accents += "\xC3\xA9";
    }
    const model::Event cut = Normalised(ErrorRecord(1, "z" + accents));
    EXPECT_LE(cut.title.size(), records::kMaxTitle);
    EXPECT_EQ(text::ToValidUtf8(cut.title), cut.title);
}

TEST(NormaliseRecord, AHostileAppNameIsOneLine)
{
    std::string record = kCrash;
    record.replace(record.find("\"vexil-agent\""), 13, R"("evil\n\u001b[31mname")");
    EXPECT_EQ(Normalised(record).app, "evil [31mname");
}

TEST(NormaliseRecord, ARefusedRecordLeavesTheReason)
{
    model::Event event;
    event.title = "untouched";
    std::string reason;
    const rapidjson::Document document = Parse(R"({"type":"killself"})");
    EXPECT_FALSE(NormaliseRecord(document, CheckRecord(document), Arrival{}, event, reason));
    EXPECT_EQ(reason, "the kill-self record has no member \"client_name\"");
    EXPECT_EQ(event.title, "untouched");
}

TEST(AppFromUploadName, TakesTheProgramFromEveryFormOfTheName)
{
    const struct {
        const char* name;
        const char* app;
    } cases[] = {
        {"korvalinmonitor_b1797897600_g3f2c9e1_core.4242", "korvalinmonitor"},
        {"vexil_agent_b1797897600_g3f2c9e1_core.4242", "vexil_agent"},
        {"demo-agent_b1797897600_core.17", "demo-agent"},  // no commit
        {"demo-agent_g3f2c9e1_core.17", "demo-agent"},     // no build time
        {"demo-agent_core.17", "demo-agent"},              // no configuration
        {"vexil_agent_core", "vexil_agent"},               // dump named "core"
        {"agent_dump.17", "agent"},                        // a dump not named core...
        {"a_b_c_b12_g00ff00_core_b1_x", "a_b_c"},          // the first build time counts
        {"_b1797897600_g3f2c9e1_core.1", ""},              // no program
        {"smaps", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(records::AppFromUploadName(c.name), c.app) << c.name;
    }
}

TEST(WithoutSystemInformation, CutsAtTheSystemText)
{
    EXPECT_EQ(records::WithoutSystemInformation("boom Linux 6.1.0 x86_64"), "boom");
    EXPECT_EQ(records::WithoutSystemInformation(" Linux 6.1.0"), "");
    EXPECT_EQ(records::WithoutSystemInformation("Linux 6.1.0"), "");
    EXPECT_EQ(records::WithoutSystemInformation("boom "), "boom ");
    EXPECT_EQ(records::WithoutSystemInformation("GNU/Linux boom"), "GNU/Linux boom");
}

TEST(HostileText, EscapeControlShowsEveryHostileByte)
{
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb\tc", "a\\x0ab\\x09c"},
        {"\x1b[31m", "\\x1b[31m"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},    // valid UTF-8 stays
        {"csi\xC2\x9B", "csi\\xc2\\x9b"},  // a C1 control
        {"bad\xff", "bad\\xff"},
        {"cut\xE2\x82", "cut\\xe2\\x82"},
        {"overlong\xC0\xAF", "overlong\\xc0\\xaf"},
        {"surrogate\xED\xA0\x80", "surrogate\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::EscapeControl(c.text), c.escaped) << c.text;
    }
}

}  // namespace
