#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>

#include "RecordSchema.h"

namespace {

using records::CheckRecord;
using records::RecordType;

// The worked examples of docs/wire-format.md, one per record.
const std::string kError =
    R"({"type":"err_log","vm_id":"","app_name":"vexil-agent","identity_ip":"10.20.30.40",)"
    R"("error_no":17,"app_version":"7.1.0.1234","logdata":"disk quota exceeded on /var/log/vexil",)"
    R"("uuid":"4c4c4544-0042-3510-8052-b2c04f4e4d32"})";
const std::string kFile =
    R"({"app_name":"vexil_client","client_ip":"10.20.30.40","cur_version":"7.1.0.1234",)"
    R"("type":"log","file_type":"core","logfile":"korvalinmonitor_b1797897600_g3f2c9e1_core.4242",)"
    R"("base64":1,"vm_id":"","uuid":"4c4c4544","compress":"zlib","logdata":"eJxLzi9KVchPUyhLrcjM0U1MT80rUSjITFEwMTIxslZIxi1rzAUAXloTPQ=="})";
const std::string kCrash =
    R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"7.1.0.1234",)"
    R"("type":"clientcrash","crash_info":"signal 11 (SIGSEGV) at address 0x10 Linux 6.1.0",)"
    R"("uuid":"4c4c4544","backtrace_info":"/opt/vexil/bin/vexil-agent(main+0x91) [0x55d0c0a00f11]\n"})";
const std::string kKillSelf =
    R"({"client_name":"vexil-agent","client_ip":"10.20.30.40","client_version":"7.1.0.1234",)"
    R"("kill_reason":3,"kill_info":"memory limit exceeded: 512 MiB Linux 6.1.0","type":"killself",)"
    R"("uuid":"4c4c4544","backtrace_info":"tid=4242 name=vexil-agent state=S"})";

rapidjson::Document Parse(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// text with the first occurrence of from replaced by to.
std::string With(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(RecordSchema, TheFourRecordsAsSentPass)
{
    const struct {
        const std::string* record;
        RecordType type;
    } cases[] = {{&kError, RecordType::kError},
                 {&kFile, RecordType::kFile},
                 {&kCrash, RecordType::kCrash},
                 {&kKillSelf, RecordType::kKillSelf}};
    for (const auto& c : cases) {
        const records::RecordCheck check = CheckRecord(Parse(*c.record));
        EXPECT_TRUE(check.ok) << *c.record << ": " << check.reason;
        EXPECT_EQ(check.type, c.type);
        EXPECT_EQ(check.reason, "");
    }
}

TEST(RecordSchema, MembersInAnotherOrderPass)
{
    const std::string reordered =
        R"({"uuid":"u","logdata":"x","app_version":"","error_no":-5,"identity_ip":"",)"
        R"("app_name":"a","vm_id":"","type":"err_log"})";
    EXPECT_TRUE(CheckRecord(Parse(reordered)).ok);
}

TEST(RecordSchema, RefusalsNameWhatIsWrong)
{
    const std::string longText(records::kMaxShortText + 1, 'a');
    const struct {
        std::string record;
        std::string reason;
    } cases[] = {
        {"[1,2]", "the record is not a JSON object"},
        {R"({"app_name":"a"})", "the record has no string member \"type\""},
        {With(kError, R"("type":"err_log")", R"("type":7)"),
         "the record has no string member \"type\""},
        {With(kError, "err_log", "audit"), "the record's \"type\" \"audit\" is not a report kind"},
        {With(kError, R"("vm_id":"",)", ""), "the error record has no member \"vm_id\""},
        {With(kError, R"("error_no":17)", R"("error_no":"17")"),
         "the error record's \"error_no\" is not a whole number of at most 32 bits"},
        {With(kError, R"("error_no":17)", R"("error_no":17.5)"),
         "the error record's \"error_no\" is not a whole number of at most 32 bits"},
        {With(kError, R"("error_no":17)", R"("error_no":4294967296)"),
         "the error record's \"error_no\" is not a whole number of at most 32 bits"},
        {With(kError, R"("uuid":"4c4c4544-0042-3510-8052-b2c04f4e4d32")", R"("uuid":null)"),
         "the error record's \"uuid\" is not a string"},
        {With(kCrash, R"("crash_info":"signal 11 (SIGSEGV) at address 0x10 Linux 6.1.0")",
              R"("crash_info":{"a":[1]})"),
         "the crash record's \"crash_info\" is not a string"},
        {With(kKillSelf, R"("kill_reason":3)", R"("kill_reason":true)"),
         "the kill-self record's \"kill_reason\" is not a whole number of at most 32 bits"},
        {With(kError, R"("vm_id":"")", R"("vm_id":"","vm_id":"")"),
         "the error record has the member \"vm_id\" twice"},
        {With(kError, R"("vm_id":"")", R"("vm_id":"","extra":1)"),
         "the error record has an unknown member \"extra\""},
        // The crash record's members are not an error record's.
        {With(kCrash, R"("type":"clientcrash")", R"("type":"err_log")"),
         "the error record has an unknown member \"client_name\""},
        {With(kError, R"("app_name":"vexil-agent")", R"("app_name":")" + longText + "\""),
         "the error record's \"app_name\" is longer than 1024 bytes"},
        {With(kFile, R"("file_type":"core")", R"("file_type":"smaps")"),
         "the file record's \"file_type\" is not \"core\""},
        {With(kFile, R"("base64":1)", R"("base64":0)"), "the file record's \"base64\" is not 1"},
        {With(kFile, R"("compress":"zlib")", R"("compress":"gzip")"),
         "the file record's \"compress\" is not \"zlib\""},
    };
    for (const auto& c : cases) {
        const records::RecordCheck check = CheckRecord(Parse(c.record));
        EXPECT_FALSE(check.ok) << c.record;
        EXPECT_EQ(check.reason, c.reason) << c.record;
    }
}

TEST(RecordSchema, HostileNamesInAReasonAreEscapedAndShort)
{
    const std::string record =
        With(kError, R"("vm_id":"")",
             R"("vm_id":"","\u001b[31mred\nforged line\u0000)" + std::string(200, 'x') + R"(":1)");
    const records::RecordCheck check = CheckRecord(Parse(record));
    ASSERT_FALSE(check.ok);
    EXPECT_EQ(check.reason,
              "the error record has an unknown member \"\\x1b[31mred\\x0aforged line\\x00" +
                  std::string(19, 'x') + "...\"");
}

TEST(RecordSchema, BoundsHoldAtTheirEdge)
{
    const std::string atBound(records::kMaxDescription, 'd');
    const std::string record =
        With(kCrash, R"("crash_info":"signal 11 (SIGSEGV) at address 0x10 Linux 6.1.0")",
             R"("crash_info":")" + atBound + "\"");
    EXPECT_TRUE(CheckRecord(Parse(record)).ok);
    const std::string over = With(record, atBound, atBound + "d");
    EXPECT_EQ(CheckRecord(Parse(over)).reason,
              "the crash record's \"crash_info\" is longer than 65536 bytes");
}

}  // namespace
