#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "RecordSchema.h"
#include "ReportDecoder.h"
#include "ReportLines.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

using intake::DecodeError;
using intake::FileError;

const std::string kKey = "K3y!pa55";
const std::string kOtherKey = "0therKey";
const std::string kErrorRecord =
    R"({"type":"err_log","vm_id":"","app_name":"agentd","identity_ip":"10.1.2.3",)"
    R"("error_no":7,"app_version":"5.2.1","logdata":"disk full","uuid":"u-1"})";

std::string Encrypt(const std::string& plain, const std::string& key = kKey)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(key, plain, cipher));
    return zub::CAlgorithmUtil::toHex(cipher);
}

std::string Envelope(const std::string& data)
{
    return R"({"version":1,"data":")" + data + R"("})";
}

std::string FlipOneBit(std::string hex, size_t byteIndex)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::fromHex(hex, cipher));
    cipher[byteIndex] = static_cast<char>(cipher[byteIndex] ^ 0x04);
    return zub::CAlgorithmUtil::toHex(cipher);
}

// The two hex digits of each character, for a JSON \u escape of it.
std::string ToHexDigits(const std::string& text)
{
    return zub::CAlgorithmUtil::toHex(text);
}

struct EnvelopeCase {
    const char* label;
    std::string body;
    intake::DecodeError expected;
    int status;
};

// Test names and failure messages show the case's label.
void PrintTo(const EnvelopeCase& c, std::ostream* out)
{
    *out << c.label;
}

std::vector<EnvelopeCase> EnvelopeCases()
{
    const std::string good = Encrypt(kErrorRecord);
    return {
        {"well formed", Envelope(good), intake::DecodeError::kNone, 200},
        {"members swapped", R"({"data":")" + good + R"(","version":1})", intake::DecodeError::kNone,
         200},
        {"not JSON", "version=1&data=00", intake::DecodeError::kNotJson, 400},
        {"empty body", "", intake::DecodeError::kNotJson, 400},
        {"JSON then more", Envelope(good) + " {}", intake::DecodeError::kNotJson, 400},
        {"an array", "[1,\"" + good + "\"]", intake::DecodeError::kBadEnvelope, 400},
        {"a string", "\"" + good + "\"", intake::DecodeError::kBadEnvelope, 400},
        {"no data", R"({"version":1})", intake::DecodeError::kBadEnvelope, 400},
        {"no version", R"({"data":")" + good + R"("})", intake::DecodeError::kBadEnvelope, 400},
        {"extra member", R"({"version":1,"data":")" + good + R"(","more":0})",
         intake::DecodeError::kBadEnvelope, 400},
        {"data twice", R"({"data":")" + good + R"(","data":")" + good + R"("})",
         intake::DecodeError::kBadEnvelope, 400},
        {"version 2", R"({"version":2,"data":")" + good + R"("})",
         intake::DecodeError::kBadEnvelope, 400},
        {"version as text", R"({"version":"1","data":")" + good + R"("})",
         intake::DecodeError::kBadEnvelope, 400},
        {"version as fraction", R"({"version":1.0,"data":")" + good + R"("})",
         intake::DecodeError::kBadEnvelope, 400},
        {"data a number", R"({"version":1,"data":12})", intake::DecodeError::kBadEnvelope, 400},
        {"odd length data", Envelope(good.substr(1)), intake::DecodeError::kBadHex, 400},
        {"non-hex data", Envelope("zz" + good.substr(2)), intake::DecodeError::kBadHex, 400},
        {"empty data", Envelope(""), intake::DecodeError::kTruncated, 400},
        {"data shorter than a cipher text", Envelope(good.substr(0, 56)),
         intake::DecodeError::kTruncated, 400},
        {"data cut short", Envelope(good.substr(0, good.size() - 2)),
         intake::DecodeError::kUndecryptable, 403},
        {"wrong key", Envelope(Encrypt(kErrorRecord, kOtherKey)),
         intake::DecodeError::kUndecryptable, 403},
        {"one bit flipped in the text", Envelope(FlipOneBit(good, 20)),
         intake::DecodeError::kUndecryptable, 403},
        {"one bit flipped in the tag", Envelope(FlipOneBit(good, good.size() / 2 - 1)),
         intake::DecodeError::kUndecryptable, 403},
        {"record not JSON", Envelope(Encrypt("type=err_log")), intake::DecodeError::kRecordNotJson,
         400},
        {"record an array", Envelope(Encrypt("[1,2]")), intake::DecodeError::kRecordNotObject, 400},
        {"record a string", Envelope(Encrypt("\"x\"")), intake::DecodeError::kRecordNotObject, 400},
        // JSON may escape any character: the data's digits too.
        {"data with escaped digits",
         Envelope("\\u00" + ToHexDigits(good.substr(0, 1)) + good.substr(1)),
         intake::DecodeError::kNone, 200},
        {"record nested too deep", Envelope(Encrypt(std::string(40, '[') + std::string(40, ']'))),
         intake::DecodeError::kRecordTooComplex, 400},
        {"record JSON then more", Envelope(Encrypt(kErrorRecord + " 1")),
         intake::DecodeError::kRecordNotJson, 400},
    };
}

std::string LabelName(const char* label)
{
    std::string name;
    for (const char c : std::string(label)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class DecodeEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(DecodeEnvelopeTest, GivesTheExpectedErrorAndStatus)
{
    const EnvelopeCase& c = GetParam();
    const intake::DecodedRecord decoded = intake::DecodeEnvelope(c.body, kKey);
    EXPECT_EQ(decoded.error, c.expected) << decoded.message;
    EXPECT_EQ(intake::HttpStatusFor(decoded.error), c.status);
    if (c.expected == intake::DecodeError::kNone) {
        EXPECT_EQ(decoded.plain, kErrorRecord);
        EXPECT_TRUE(decoded.record.IsObject());
        EXPECT_TRUE(decoded.message.empty());
    } else {
        EXPECT_FALSE(decoded.message.empty());
        EXPECT_EQ(decoded.message.find(kKey), std::string::npos);
    }
}

// The intake decodes in the body's own memory: the same verdict, message and
// record as the copying decoder, for every body.
TEST_P(DecodeEnvelopeTest, InPlaceGivesTheSameVerdictAndRecord)
{
    const EnvelopeCase& c = GetParam();
    const intake::DecodedRecord copied = intake::DecodeEnvelope(c.body, kKey);
    const intake::OpenedRecord opened = intake::OpenEnvelope(c.body, kKey);
    EXPECT_EQ(opened.error, c.expected) << opened.message;
    EXPECT_EQ(opened.message, copied.message);
    if (c.expected == intake::DecodeError::kNone) {
        EXPECT_EQ(opened.plainSize, kErrorRecord.size());
        ASSERT_NE(opened.memory, nullptr);
        EXPECT_EQ(intake::ToCompactJson(opened.record), intake::ToCompactJson(copied.record));
    } else {
        EXPECT_EQ(opened.memory, nullptr);
        EXPECT_TRUE(opened.record.IsNull());
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, DecodeEnvelopeTest, ::testing::ValuesIn(EnvelopeCases()),
                         [](const ::testing::TestParamInfo<EnvelopeCase>& caseInfo) {
                             return LabelName(caseInfo.param.label);
                         });

TEST(DecodeEnvelopeTest, KeepsMemberOrderTypesAndEscapes)
{
    const std::string plain =
        R"({"client_name":"a\"b\\c","kill_reason":-3,"kill_info":"line\nnext\u0001",)"
        R"("type":"killself","uuid":""})";
    const intake::DecodedRecord decoded = intake::DecodeEnvelope(Envelope(Encrypt(plain)), kKey);
    ASSERT_TRUE(decoded.ok()) << decoded.message;
    EXPECT_EQ(intake::ToCompactJson(decoded.record), plain);
    // Unescaped in the body's own memory, each string where it was.
    const intake::OpenedRecord opened = intake::OpenEnvelope(Envelope(Encrypt(plain)), kKey);
    ASSERT_TRUE(opened.ok()) << opened.message;
    EXPECT_EQ(intake::ToCompactJson(opened.record), plain);

    const char* const names[] = {"client_name", "kill_reason", "kill_info", "type", "uuid"};
    ASSERT_EQ(decoded.record.MemberCount(), 5u);
    size_t i = 0;
    for (auto m = decoded.record.MemberBegin(); m != decoded.record.MemberEnd(); ++m, ++i) {
        EXPECT_STREQ(m->name.GetString(), names[i]);
    }
    EXPECT_TRUE(decoded.record["kill_reason"].IsInt());
    EXPECT_EQ(decoded.record["kill_reason"].GetInt(), -3);
    EXPECT_EQ(std::string(decoded.record["kill_info"].GetString(),
                          decoded.record["kill_info"].GetStringLength()),
              "line\nnext\x01");
}

struct AnyCase {
    const char* label;
    std::string input;
    intake::DecodeError expected;
};

// Test names and failure messages show the case's label.
void PrintTo(const AnyCase& c, std::ostream* out)
{
    *out << c.label;
}

std::vector<AnyCase> AnyCases()
{
    const std::string hex = Encrypt(kErrorRecord);
    return {
        {"envelope", Envelope(hex), intake::DecodeError::kNone},
        {"envelope with blanks", "\n  " + Envelope(hex) + "\n\n", intake::DecodeError::kNone},
        {"bare hex of a cache file", hex, intake::DecodeError::kNone},
        {"bare hex with a newline", hex + "\n", intake::DecodeError::kNone},
        {"whole HTTP request",
         "POST /update HTTP/1.1\r\nHost: reports\r\nContent-Type: application/json\r\n\r\n" +
             Envelope(hex),
         intake::DecodeError::kNone},
        {"HTTP request without body", "POST /update HTTP/1.1\r\nHost: reports\r\n",
         intake::DecodeError::kTruncated},
        {"empty", "", intake::DecodeError::kTruncated},
        {"blanks only", " \n\t ", intake::DecodeError::kTruncated},
        {"bare hex of another key", Encrypt(kErrorRecord, kOtherKey),
         intake::DecodeError::kUndecryptable},
        {"bare hex cut to an odd length", hex.substr(0, 101), intake::DecodeError::kBadHex},
        {"bare text", "hello world", intake::DecodeError::kBadHex},
        {"envelope cut short", Envelope(hex).substr(0, 40), intake::DecodeError::kNotJson},
    };
}

class DecodeAnyTest : public ::testing::TestWithParam<AnyCase> {};

TEST_P(DecodeAnyTest, TakesEveryFormAnOperatorHands)
{
    const AnyCase& c = GetParam();
    const intake::DecodedRecord decoded = intake::DecodeAny(c.input, kKey);
    EXPECT_EQ(decoded.error, c.expected) << decoded.message;
    if (c.expected == intake::DecodeError::kNone) {
        EXPECT_EQ(decoded.plain, kErrorRecord);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DecodeAnyTest, ::testing::ValuesIn(AnyCases()),
                         [](const ::testing::TestParamInfo<AnyCase>& caseInfo) {
                             return LabelName(caseInfo.param.label);
                         });

// The kind is the "type" member's alone (the check refuses what else is
// wrong); the program and host are read under the names of that kind.
struct KindCase {
    const char* record;
    const char* name;  // the journal's name of the kind; nullptr: no kind
    records::RecordType type;
    const char* app;
    const char* ip;
};

const KindCase kKindCases[] = {
    {R"({"type":"err_log","app_name":"a","identity_ip":"1.1.1.1","client_ip":"x"})", "error",
     records::RecordType::kError, "a", "1.1.1.1"},
    {R"({"client_name":"c","client_ip":"2.2.2.2","type":"clientcrash"})", "crash",
     records::RecordType::kCrash, "c", "2.2.2.2"},
    {R"({"client_name":"k","client_ip":"3.3.3.3","type":"killself"})", "killself",
     records::RecordType::kKillSelf, "k", "3.3.3.3"},
    {R"({"app_name":"vexil_client","client_ip":"4.4.4.4","type":"log","file_type":"core"})", "file",
     records::RecordType::kFile, "vexil_client", "4.4.4.4"},
    {R"({"type":"log","file_type":"text"})", "file", records::RecordType::kFile, "", ""},
    {R"({"type":"ERR_LOG","app_name":"a"})", nullptr, records::RecordType::kError, "a", ""},
    {R"({"type":1})", nullptr, records::RecordType::kError, "", ""},
    {R"({})", nullptr, records::RecordType::kError, "", ""},
    {R"([])", nullptr, records::RecordType::kError, "", ""},
};

TEST(RecordKindTest, NamesEveryKindByItsTypeMember)
{
    for (const KindCase& c : kKindCases) {
        rapidjson::Document record;
        record.Parse(c.record);
        ASSERT_FALSE(record.HasParseError()) << c.record;
        records::RecordType type = records::RecordType::kError;
        ASSERT_EQ(records::RecordTypeOf(record, type), c.name != nullptr) << c.record;
        if (c.name != nullptr) {
            EXPECT_EQ(type, c.type) << c.record;
            EXPECT_EQ(ingest::JournalKindName(type), c.name) << c.record;
        }
        EXPECT_EQ(intake::AppNameOf(record), c.app) << c.record;
        EXPECT_EQ(intake::IdentityIpOf(record), c.ip) << c.record;
    }
}

std::string FileRecord(const std::string& logdataMember,
                       const std::string& base64Member = R"("base64":1)",
                       const std::string& compressMember = R"("compress":"zlib")",
                       const std::string& logfileMember = R"("logfile":"core.9")")
{
    return R"({"app_name":"vexil_client","client_ip":"10.0.0.1","cur_version":"1",)"
           R"("type":"log","file_type":"core",)" +
           logfileMember + "," + base64Member + R"(,"vm_id":"","uuid":"u",)" + compressMember +
           "," + logdataMember + "}";
}

std::string LogdataOf(const std::string& content)
{
    return R"("logdata":")" + zub::CAlgorithmUtil::toBase64(zub::CZipUtil::zlibCompress(content)) +
           "\"";
}

struct FileCase {
    const char* label;
    std::string record;
    size_t bound;
    intake::FileError expected;
    std::string content;
};

// Test names and failure messages show the case's label.
void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.label;
}

std::vector<FileCase> FileCases()
{
    std::string binary;
    for (int i = 0; i < 5000; ++i) {
        binary.push_back(static_cast<char>((i * 7919) % 256));
    }
    const std::string zeros(1000, '\0');
    return {
        {"binary content", FileRecord(LogdataOf(binary)), 1u << 20, intake::FileError::kNone,
         binary},
        {"empty content", FileRecord(LogdataOf("")), 1u << 20, intake::FileError::kNone, ""},
        {"exactly at the bound", FileRecord(LogdataOf(zeros)), zeros.size(),
         intake::FileError::kNone, zeros},
        {"one byte past the bound", FileRecord(LogdataOf(zeros + "x")), zeros.size(),
         intake::FileError::kBadCompression, ""},
        {"not Base64", FileRecord(R"("logdata":"@@@@")"), 1u << 20, intake::FileError::kBadBase64,
         ""},
        {"Base64 but not zlib",
         FileRecord(R"("logdata":")" + zub::CAlgorithmUtil::toBase64("plain text") + "\""),
         1u << 20, intake::FileError::kBadCompression, ""},
        {"zlib stream cut short",
         FileRecord(
             R"("logdata":")" +
             zub::CAlgorithmUtil::toBase64(zub::CZipUtil::zlibCompress(binary).substr(0, 40)) +
             "\""),
         1u << 20, intake::FileError::kBadCompression, ""},
        {"logdata not a string", FileRecord(R"("logdata":5)"), 1u << 20,
         intake::FileError::kNotFileReport, ""},
        {"no logdata", FileRecord(R"("other":"")"), 1u << 20, intake::FileError::kNotFileReport,
         ""},
        {"base64 as text", FileRecord(LogdataOf(binary), R"("base64":"1")"), 1u << 20,
         intake::FileError::kNotFileReport, ""},
        {"base64 zero", FileRecord(LogdataOf(binary), R"("base64":0)"), 1u << 20,
         intake::FileError::kNotFileReport, ""},
        {"other compression",
         FileRecord(LogdataOf(binary), R"("base64":1)", R"("compress":"gzip")"), 1u << 20,
         intake::FileError::kNotFileReport, ""},
        {"no logfile",
         FileRecord(LogdataOf(binary), R"("base64":1)", R"("compress":"zlib")", R"("name":"x")"),
         1u << 20, intake::FileError::kNotFileReport, ""},
    };
}

class ExtractFileContentTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ExtractFileContentTest, InflatesWithinTheBoundOrSaysWhy)
{
    const FileCase& c = GetParam();
    rapidjson::Document record;
    record.Parse(c.record.data(), c.record.size());
    ASSERT_FALSE(record.HasParseError()) << c.record;
    const intake::FileContent file = intake::ExtractFileContent(record, c.bound);
    EXPECT_EQ(file.error, c.expected) << file.message;
    if (c.expected == intake::FileError::kNone) {
        EXPECT_EQ(file.name, "core.9");
        EXPECT_EQ(file.content, c.content);
    } else {
        EXPECT_FALSE(file.message.empty());
        EXPECT_TRUE(file.content.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Records, ExtractFileContentTest, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& caseInfo) {
                             return LabelName(caseInfo.param.label);
                         });

TEST(ToIndentedJsonTest, IndentsByTwoBlanksInMemberOrder)
{
    rapidjson::Document record;
    record.Parse(R"({"b":1,"a":"x"})");
    EXPECT_EQ(intake::ToIndentedJson(record), "{\n  \"b\": 1,\n  \"a\": \"x\"\n}");
}

// A content of many pieces: it must come out whole, in more than one piece,
// and a fault anywhere in it must refuse it.
std::string LargeContent()
{
    std::string content;
    for (int i = 0; content.size() < 600000; ++i) {
        content += "frame " + std::to_string(i) + ": ";
        content.push_back(static_cast<char>((i * 131) % 256));
    }
    return content;
}

struct Streamed {
    intake::FileContent file;
    std::string out;
    size_t pieces = 0;
};

Streamed Stream(const std::string& record, size_t bound, size_t refuseAfter = 0)
{
    rapidjson::Document parsed;
    parsed.Parse(record.data(), record.size());
    EXPECT_FALSE(parsed.HasParseError());
    Streamed result;
    result.file = intake::StreamFileContent(parsed, bound, [&](const char* data, size_t size) {
        result.out.append(data, size);
        ++result.pieces;
        return refuseAfter == 0 || result.pieces < refuseAfter;
    });
    return result;
}

TEST(StreamFileContentTest, HandsTheContentOnInPiecesWhole)
{
    const std::string content = LargeContent();
    const Streamed streamed = Stream(FileRecord(LogdataOf(content)), 1u << 20);
    ASSERT_TRUE(streamed.file.ok()) << streamed.file.message;
    EXPECT_EQ(streamed.file.name, "core.9");
    EXPECT_EQ(streamed.file.size, content.size());
    EXPECT_TRUE(streamed.out == content);
    EXPECT_GT(streamed.pieces, 2u);
}

TEST(StreamFileContentTest, RefusesAFaultInTheMiddle)
{
    const std::string content = LargeContent();
    const std::string stream = zub::CZipUtil::zlibCompress(content);
    const std::string base64 = zub::CAlgorithmUtil::toBase64(stream);
    std::string badCharacter = base64;
    badCharacter[base64.size() / 2] = '*';
    std::string paddingInside = base64;
    paddingInside.replace(base64.size() / 2 / 4 * 4, 4, "QQ==");
    std::string altered = stream;
    altered[stream.size() / 2] = static_cast<char>(altered[stream.size() / 2] ^ 0x21);
    const struct {
        const char* what;
        std::string logdata;
        size_t bound;
        intake::FileError expected;
    } cases[] = {
        {"a character outside Base64 halfway", badCharacter, 1u << 20, FileError::kBadBase64},
        {"padding halfway", paddingInside, 1u << 20, FileError::kBadBase64},
        {"Base64 cut to a length not a multiple of 4", base64.substr(0, base64.size() - 1),
         1u << 20, FileError::kBadBase64},
        {"the zlib stream cut halfway",
         zub::CAlgorithmUtil::toBase64(stream.substr(0, stream.size() / 2)), 1u << 20,
         FileError::kBadCompression},
        {"the zlib stream altered halfway", zub::CAlgorithmUtil::toBase64(altered), 1u << 20,
         FileError::kBadCompression},
        {"one byte past the bound", base64, content.size() - 1, FileError::kBadCompression},
    };
    for (const auto& c : cases) {
        const Streamed streamed = Stream(FileRecord(R"("logdata":")" + c.logdata + "\""), c.bound);
        EXPECT_EQ(streamed.file.error, c.expected) << c.what << ": " << streamed.file.message;
        EXPECT_EQ(streamed.file.size, 0u) << c.what;
        EXPECT_LE(streamed.out.size(), c.bound) << c.what;
        if (c.expected == FileError::kBadBase64) {
            // Base64 is checked whole before anything is inflated.
            EXPECT_EQ(streamed.pieces, 0u) << c.what;
        }
    }
}

TEST(StreamFileContentTest, AnOutputThatFailsRefusesTheContent)
{
    const Streamed streamed = Stream(FileRecord(LogdataOf(LargeContent())), 1u << 20, 2);
    EXPECT_EQ(streamed.file.error, FileError::kBadCompression);
    EXPECT_NE(streamed.file.message.find("could not be written"), std::string::npos)
        << streamed.file.message;
    EXPECT_EQ(streamed.pieces, 2u);
}

}  // namespace

// Bodies that are not JSON at all, with bytes that are not UTF-8 and a
// string after them: the in-place decoder gives the copying one's verdict.
TEST(InPlaceDecoderTest, RefusesMalformedBytesWithTheCopyingDecodersVerdict)
{
    for (const std::string& body :
         {"?" + std::string(80, '\xbb') + "\"\x0f\"", std::string("\xbb\"\x0f\""),
          "{\"version\":1,\"data\":\"" + std::string(3, '\xbb') + "\"}", std::string("\"\xbb")}) {
        const intake::DecodedRecord copied = intake::DecodeEnvelope(body, kKey);
        const intake::OpenedRecord opened = intake::OpenEnvelope(body, kKey);
        EXPECT_EQ(opened.error, copied.error) << opened.message << " / " << copied.message;
        EXPECT_EQ(opened.message, copied.message);
    }
}
