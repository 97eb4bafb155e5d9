/*
 * Checks which stored events are taken for the same fault. Helpers build the JSON records that
 * agents send; Grouped parses one, normalises it into an event and runs GroupEvent, which sets the
 * fingerprint, the title and the grouping version. GroupingKey gives the readable text behind the
 * fingerprint, and the fingerprint is that text's SHA-256 in hex. The tests therefore compare
 * fingerprints to see whether two events meet, and keys to see why.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>

#include "GroupEvent.h"
#include "HexText.h"
#include "NormaliseRecord.h"

namespace {

// Takes the length, so it doesn't depend on a terminating zero. A malformed record fails here with
// its text printed, which points to the helper that built it and not to the grouping.
rapidjson::Document Parse(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// Escapes text for use inside a JSON string and leaves the surrounding quotes to the caller. A raw
// line break is not allowed in a JSON string, so backtraces of several lines need this. Other
// control characters, such as tabs, pass through as they are and must not be used in test texts.
std::string Json(const std::string& text)
{
    std::string quoted;
    for (const char c : text) {
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    return quoted;
}

// The host goes into both the address and the UUID, so events from two hosts differ in each. Only
// the text is escaped; app and host must be plain. Number 2 is special: its text is the Base64 of
// a log tail and not a message.
std::string Error(const std::string& app, int number, const std::string& text,
                  const std::string& host = "10.0.0.1")
{
    return R"({"type":"err_log","vm_id":"","app_name":")" + app + R"(","identity_ip":")" + host +
           R"(","error_no":)" + std::to_string(number) + R"(,"app_version":"7","logdata":")" +
           Json(text) + R"(","uuid":"u-)" + host + R"("})";
}

std::string Crash(const std::string& app, const std::string& info, const std::string& backtrace,
                  const std::string& host = "10.0.0.1")
{
    return R"({"client_name":")" + app + R"(","client_ip":")" + host +
           R"(","client_version":"7","type":"clientcrash","crash_info":")" + Json(info) +
           R"(","uuid":"u-)" + host + R"(","backtrace_info":")" + Json(backtrace) + R"("})";
}

// Carries an empty backtrace, so the reason is what tells two kill-selfs of one program apart.
std::string KillSelf(const std::string& app, int reason, const std::string& info)
{
    return R"({"client_name":")" + app +
           R"(","client_ip":"10.0.0.1","client_version":"7","kill_reason":)" +
           std::to_string(reason) + R"(,"kill_info":")" + Json(info) +
           R"(","type":"killself","uuid":"u","backtrace_info":""})";
}

// The app name is fixed, because a core dump's program is read from the file name:
// "agent_b1797897600_g3f2c9e1_core.4242" belongs to agent, not to vexil_client.
std::string File(const std::string& logfile, const std::string& host = "10.0.0.1")
{
    return R"({"app_name":"vexil_client","client_ip":")" + host +
           R"(","cur_version":"7","type":"log","file_type":"core","logfile":")" + logfile +
           R"(","base64":1,"vm_id":"","uuid":"u","compress":"zlib","logdata":""})";
}

// A processed core dump's analysis with the crashing thread's functions.
std::string Analysis(int signal, const std::string& name, const std::string& top,
                     const std::string& pc)
{
    // crashing_thread counts from 0, so 1 means the thread named worker, and main of the first
    // thread must not show up in a key. The worker's top frame is in the C library and has to be
    // skipped as well. The last raw string needs the delimiter j because its text contains a
    // parenthesis followed by a quote, which would otherwise end it.
    return R"({"signal":)" + std::to_string(signal) + R"(,"signal_name":")" + name +
           R"(","program":"/opt/bin/agent","args":"agent -d","crashing_thread":1,"threads":[)"
           R"({"tid":10,"name":"main","frames":[{"pc":"0x1","module":"/opt/bin/agent","offset":"0x1","function":"main"}]},)"
           R"({"tid":11,"name":"worker","frames":[)"
           R"({"pc":"0x7f1","module":"/lib/x86_64-linux-gnu/libc.so.6","offset":"0x8a1","function":"raise"},)"
           R"({"pc":")" +
           pc + R"(","module":"/opt/bin/agent","offset":"0x1a2b","function":")" + top +
           R"(","file":"a.cpp","line":12},)"
           R"j({"pc":"0x2","module":"/opt/bin/agent","offset":"0x2b","function":"Worker::Loop()"}]}]})j";
}

// Takes a record the whole way to a grouped event. Its checks are EXPECTs because a function that
// returns a value can't use ASSERT.
model::Event Grouped(const std::string& record, const std::string& analysis = "")
{
    model::Event event;
    std::string reason;
    records::Arrival arrival;
    arrival.receivedMs = 1;
    const rapidjson::Document document = Parse(record);
    EXPECT_TRUE(
        records::NormaliseRecord(document, records::CheckRecord(document), arrival, event, reason))
        << reason;
    // Must be set before GroupEvent, which takes a core dump's signal and frames from it.
    event.analysis = analysis;
    grouping::GroupEvent(event);
    EXPECT_EQ(event.groupingVersion, grouping::kGroupingVersion);
    // A SHA-256 is 32 bytes, so 64 hex digits.
    EXPECT_EQ(event.fingerprint.size(), 64u);
    return event;
}

// The first three frames belong to the handler and the C library, which leaves Parser::Read and
// main as the keys.
const std::string kHandlerTrace =
    "/opt/bin/agent(zub::CAppError::CreateBackTrace()+0x1c) [0x55d0c0a00100]\n"
    "/opt/bin/agent(CrashSignalHandler(int)+0x44) [0x55d0c0a00200]\n"
    "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f2a1c43bfd0]\n"
    "/opt/bin/agent(Parser::Read()+0x2a) [0x55d0c0a01234]\n"
    "/opt/bin/agent(main+0x91) [0x55d0c0a00f11]\n";

// The same trace from another process: other addresses, another install
// path, the thread text and the host's addresses after it.
const std::string kHandlerTraceElsewhere =
    "/usr/local/vexil/agent(zub::CAppError::CreateBackTrace()+0x1c) [0x5600aa000100]\n"
    "/usr/local/vexil/agent(CrashSignalHandler(int)+0x44) [0x5600aa000200]\n"
    "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f99bb43bfd0]\n"
    "/usr/local/vexil/agent(Parser::Read()+0x2a) [0x5600aa001234]\n"
    "/usr/local/vexil/agent(main+0x91) [0x5600aa000f11]\n"
    "tid=977 name=agent state=R\n\n\nHost Ip List:\n 10.9.9.9";

TEST(GroupEvent, SameFaultSameFingerprintOtherFaultAnother)
{
    // Each row pairs two records and says whether they must meet. Rows that must meet differ only
    // in what changes between runs or hosts: process ids, addresses, quoted values, line numbers,
    // the system text after a crash message. Rows that must not meet differ in one thing that
    // counts, such as the program, the number or the function.
    const struct {
        const char* name;
        std::string first;
        std::string second;
        bool same;
    } cases[] = {
        {"error: numbers, addresses and paths differ",
         Error("agent", 17, "open /proc/4242/fd/3 failed at 0x7f00aa: errno 24"),
         Error("agent", 17, "open /proc/77/fd/1020 failed at 0x55d0: errno 24", "10.0.0.2"), true},
        {"error: another host's UUID and address in the text",
         Error("agent", 5, "peer 10.1.1.1 (4c4c4544-0042-3510-8052-b2c04f4e4d32) refused"),
         Error("agent", 5, "peer fe80::1:2:3 (0e1f2a3b-0000-1111-2222-333344445555) refused"),
         true},
        {"error: quoted values differ", Error("agent", 5, "rule 'allow 22' is invalid"),
         Error("agent", 5, "rule 'deny all' is invalid"), true},
        {"error: another number", Error("agent", 17, "disk full"), Error("agent", 18, "disk full"),
         false},
        {"error: another program", Error("agent", 17, "disk full"),
         Error("monitor", 17, "disk full"), false},
        {"error: another text", Error("agent", 17, "disk full"), Error("agent", 17, "disk gone"),
         false},
        {"crash: one fault in two processes", Crash("agent", "SIGSEGV Linux 6.1", kHandlerTrace),
         Crash("agent", "signal 11 Linux 6.9", kHandlerTraceElsewhere, "10.0.0.2"), true},
        {"crash: another function", Crash("agent", "SIGSEGV", kHandlerTrace),
         Crash("agent", "SIGSEGV",
               "/opt/bin/agent(Parser::Write()+0x2a) [0x1]\n/opt/bin/agent(main+0x91) [0x2]\n"),
         false},
        {"crash: one function, other line numbers and forms",
         Crash("agent", "a",
               "#0  0x1 in Parser::Read (this=0x0) at p.cpp:12\n#1  0x2 in main () at m.cpp:3"),
         Crash("agent", "b",
               "#0  0x9 in Parser::Read (this=0x7) at p.cpp:99\n#1  0x8 in main () at m.cpp:4"),
         true},
        {"crash: no usable frame, same message on other hosts",
         Crash("agent", "worker 3 hung for 120 s Linux 6.1.0-18-amd64 x86_64; 4 CPUs", "[0x1]\n"),
         Crash("agent", "worker 7 hung for 300 s Linux 5.10.0-28-amd64 x86_64; 64 CPUs", ""), true},
        {"crash: no usable frame, other message", Crash("agent", "worker hung", ""),
         Crash("agent", "worker died", ""), false},
        {"kill-self: one reason, other texts", KillSelf("monitor", 3, "memory 512 MiB"),
         KillSelf("monitor", 3, "something else entirely"), true},
        {"kill-self: another reason", KillSelf("monitor", 3, "x"), KillSelf("monitor", 5, "x"),
         false},
        {"last-log: any tail", Error("agent", 2, "Zmlyc3Q="), Error("agent", 2, "c2Vjb25k"), true},
        {"last-log is not an error of its text", Error("agent", 2, "Zmlyc3Q="),
         Error("agent", 3, "Zmlyc3Q="), false},
        {"core dump: other processes and builds of one program",
         File("agent_b1797897600_g3f2c9e1_core.4242"),
         File("agent_b1797990000_g0a0b0c0_core.7", "10.0.0.2"), true},
        {"core dump: another program", File("agent_core.1"), File("monitor_core.1"), false},
        {"memory map: any", File("smaps"), File("smaps", "10.0.0.2"), true},
        {"a kill-self is not a crash of the same program", KillSelf("agent", 0, ""),
         Crash("agent", "", ""), false},
    };
    for (const auto& c : cases) {
        const model::Event first = Grouped(c.first);
        const model::Event second = Grouped(c.second);
        // Comparing two bools lets one line check both outcomes. The keys are printed because two
        // differing hashes wouldn't show which part differs.
        EXPECT_EQ(first.fingerprint == second.fingerprint, c.same)
            << c.name << "\n"
            << grouping::GroupingKey(first) << "\n--\n"
            << grouping::GroupingKey(second);
    }
}

TEST(GroupEvent, AnalysedCoreDumpsGroupByTheirCrashingFrames)
{
    const std::string dump = File("agent_b1797897600_g3f2c9e1_core.4242");
    const model::Event before = Grouped(dump);
    const model::Event fault =
        Grouped(dump, Analysis(11, "SIGSEGV", "Parser::Read()", "0x55d0c0a01a2b"));
    // Another process with the code loaded elsewhere: the file name and the pc differ, the
    // function is the same.
    const model::Event sameFault =
        Grouped(File("agent_b1797897600_g3f2c9e1_core.99"),
                Analysis(11, "SIGSEGV", "Parser::Read()", "0x5600aa001a2b"));
    const model::Event otherFunction =
        Grouped(dump, Analysis(11, "SIGSEGV", "Parser::Write()", "0x1"));
    const model::Event otherSignal = Grouped(dump, Analysis(6, "SIGABRT", "Parser::Read()", "0x1"));

    EXPECT_EQ(fault.fingerprint, sameFault.fingerprint);
    // The analysis moves a dump to another fingerprint, so an event has to be grouped again once
    // its analysis is there.
    EXPECT_NE(fault.fingerprint, before.fingerprint);
    EXPECT_NE(fault.fingerprint, otherFunction.fingerprint);
    EXPECT_NE(fault.fingerprint, otherSignal.fingerprint);
    // One part per line: kind, program, signal, the word frames, then the function names. The C
    // library's raise is left out although it is the top frame.
    EXPECT_EQ(grouping::GroupingKey(fault),
              "core-dump\nagent\nSIGSEGV\nframes\nParser::Read\nWorker::Loop");
    EXPECT_EQ(before.title, "core dump of agent");
    EXPECT_EQ(fault.title, "SIGSEGV in Parser::Read, agent");

    // An analysis that failed or says nothing keeps the program alone.
    EXPECT_EQ(Grouped(dump, "not json").fingerprint, before.fingerprint);
    EXPECT_EQ(Grouped(dump, R"({"threads":[]})").fingerprint, before.fingerprint);
    // Frames without symbols: module and offset.
    const model::Event stripped =
        Grouped(dump, R"({"signal":11,"crashing_thread":0,"threads":[{"tid":1,"frames":[)"
                      R"({"pc":"0x5","module":"/opt/bin/agent","offset":"0x1a2b"}]}]})");
    // Without a signal_name the number itself, 11, stands in the key.
    EXPECT_EQ(grouping::GroupingKey(stripped), "core-dump\nagent\n11\nframes\nagent+0x1a2b");
}

TEST(GroupEvent, KeysAndTitlesOfEachKind)
{
    EXPECT_EQ(grouping::GroupingKey(Grouped(Error("agent", 17, "open /var/log/a.4 failed"))),
              "error\nagent\n17\nopen /var/log/<*> failed");
    const model::Event crash =
        Grouped(Crash("agent", "signal 11 (SIGSEGV) Linux 6.1", kHandlerTrace));
    // The crash message is not part of the key when there are usable frames; it only shows in the
    // title.
    EXPECT_EQ(grouping::GroupingKey(crash), "crash\nagent\nframes\nParser::Read\nmain");
    EXPECT_EQ(crash.title, "signal 11 (SIGSEGV) at Parser::Read");
    const model::Event message = Grouped(Crash("agent", "hung 30 s Linux 6.1", "no frames here"));
    // Without a usable frame the message takes their place, with the system text from "Linux" on
    // cut off and 30 replaced by <n>. The title keeps the real number.
    EXPECT_EQ(grouping::GroupingKey(message), "crash\nagent\nmessage\nhung <n> s");
    EXPECT_EQ(message.title, "hung 30 s");
    EXPECT_EQ(grouping::GroupingKey(Grouped(KillSelf("monitor", 3, "x"))), "kill-self\nmonitor\n3");
    EXPECT_EQ(grouping::GroupingKey(Grouped(File("smaps"))), "memory-map\nvexil_client");
    // The well-known SHA-256 of empty input pins the hash itself, so the next check can rely on
    // it.
    EXPECT_EQ(text::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crash.fingerprint, text::Sha256Hex(grouping::GroupingKey(crash)));
}

// Log tails and memory maps group by program alone: the issue's title
// names the program, not the text of the first event that came.
TEST(GroupEvent, LogTailsAndMemoryMapsAreTitledByTheirProgram)
{
    // "starting\n" and "line one\nstopping for an upgrade\n" in Base64.
    const model::Event first = Grouped(Error("demo-agent", 2, "c3RhcnRpbmcK"));
    // The two texts differ, yet both fingerprint and title must be the same, or the issue would be
    // named after whichever tail came first.
    const model::Event later =
        Grouped(Error("demo-agent", 2, "bGluZSBvbmUKc3RvcHBpbmcgZm9yIGFuIHVwZ3JhZGUK"));
    EXPECT_EQ(first.fingerprint, later.fingerprint);
    EXPECT_EQ(first.title, "log tail of demo-agent");
    EXPECT_EQ(later.title, first.title);

    model::Event map;
    std::string reason;
    records::Arrival arrival;
    // The path in the mapping names the program, so the key says demo-agent and not the record's
    // app name. With no content given, as in the test above, the key falls back to vexil_client.
    // Grouped can't pass this field on, so the event is built by hand here.
    arrival.contentHead = "55d0c0a4e000-55d0c0a50000 r--p 00000000 08:01 12 /opt/bin/demo-agent\n";
    const rapidjson::Document document = Parse(File("smaps"));
    ASSERT_TRUE(
        records::NormaliseRecord(document, records::CheckRecord(document), arrival, map, reason));
    grouping::GroupEvent(map);
    EXPECT_EQ(grouping::GroupingKey(map), "memory-map\ndemo-agent");
    EXPECT_EQ(map.title, "memory map of demo-agent");
}

TEST(GroupEvent, AStoredEventWithABrokenRecordStillGroups)
{
    model::Event event;
    event.kind = model::EventKind::kCrash;
    event.app = "agent";
    // Cut off after the colon, so it can't be parsed. The event skips NormaliseRecord, which
    // expects a parsed document.
    event.record = "{\"backtrace_info\":";
    grouping::GroupEvent(event);
    // Kind and program come from the event's own fields. The message is empty, so the key ends
    // with a line break and still hashes to a full fingerprint.
    EXPECT_EQ(grouping::GroupingKey(event), "crash\nagent\nmessage\n");
    EXPECT_EQ(event.fingerprint.size(), 64u);
}

}  // namespace
