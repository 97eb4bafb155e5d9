#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ContractTest.h"
#include "ReportError.h"
#include "ReportSettings.h"
#include "SettingsFile.h"

namespace {

class ReportSettingsTest : public ContractTest {
protected:
    // Whether an encryption and a post happen with the settings file as given.
    void Expect(const std::string& settingsText, bool encrypts, const std::string& url)
    {
        SCOPED_TRACE(settingsText);
        WriteReportSettings(settingsText);
        Fake().ClearRecordings();

        // A refused encryption must leave the output alone, which an empty start value could not
        // show.
        std::string hex = "previous";
        EXPECT_EQ(CReportError::EncryptPostBuffer("x", hex), encrypts);
        EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), encrypts ? 1u : 0u)
            << "a refused key never reaches the cipher";
        if (!encrypts) {
            EXPECT_EQ(hex, "previous");
        }

        EXPECT_EQ(CReportError::SendPostBufferToUpdate("body"), !url.empty());
        const auto posts = Fake().CallsTo("HttpPost");
        // Leaves just this helper when it fails, so the remaining cases still run.
        ASSERT_EQ(posts.size(), url.empty() ? 0u : 1u);
        if (!url.empty()) {
            EXPECT_EQ(posts[0].args[0], url);
        }
    }
};

TEST_F(ReportSettingsTest, FileFormsAndValues)
{
    // A key needs exactly eight printable characters. Blanks inside count, so "a b c de" is
    // accepted, while seven or nine characters, a tab or 0x7f are refused. A colon after the host
    // needs a port, and 99999 is above 65535, the highest there is. Where a file has two valid
    // keys, this table leaves open which one wins; ParseRules shows that a later value replaces an
    // earlier one.
    struct Case {
        const char* text;
        bool encrypts;
        const char* url;
    } const cases[] = {
        {"server = reports.example\npayload_key = abcdefgh\n", true,
         "http://reports.example/update"},
        {"# deployment\n\n   server=10.0.0.5:8080\n\tpayload_key =  a b c de \n", true,
         "http://10.0.0.5:8080/update"},
        {"server = [::1]:9000\npayload_key = ~!@#$%^&\n", true, "http://[::1]:9000/update"},
        {"server = a\npayload_key = abcdefg\n", false, "http://a/update"},
        {"server = a\npayload_key = abcdefghi\n", false, "http://a/update"},
        {"server = a\npayload_key = abc\tefgh\n", false, "http://a/update"},
        {"server = a\npayload_key = abcdefg\x7f\n", false, "http://a/update"},
        {"server = a\n# payload_key = abcdefgh\n", false, "http://a/update"},
        {"payload_key = abcdefgh\n", true, ""},
        {"server =\npayload_key = abcdefgh\n", true, ""},
        // Anything that could smuggle a path, query or credentials into the URL.
        {"server = evil.example/x?y\npayload_key = abcdefgh\n", true, ""},
        {"server = user@evil.example\npayload_key = abcdefgh\n", true, ""},
        {"server = host:99999\npayload_key = abcdefgh\n", true, ""},
        {"server = host:\npayload_key = abcdefgh\n", true, ""},
        {"server = a\npayload_key = first123\npayload_key = second12\n", true, "http://a/update"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        Expect(c.text, c.encrypts, c.url);
    }
}

TEST_F(ReportSettingsTest, MissingFileRefusesEverything)
{
    ASSERT_EQ(::unlink((appDir() + "/conf/report.conf").c_str()), 0);
    std::string hex = "previous";
    EXPECT_FALSE(CReportError::EncryptPostBuffer("x", hex));
    EXPECT_EQ(hex, "previous");
    EXPECT_FALSE(CReportError::SendPostBufferToUpdate("body"));
    EXPECT_EQ(Fake().CountOf("xxAesEncrypt") + Fake().CountOf("HttpPost"), 0u);
}

TEST_F(ReportSettingsTest, EnvironmentNamesAnotherFile)
{
    const std::string other =
        dir().write("elsewhere.conf", "server = other:1\npayload_key = 12345678\n");
    // The variable belongs to the whole process, so it is removed before the assertion that can
    // end the test early and does not reach later tests.
    ASSERT_EQ(::setenv("VEXIL_REPORT_CONF", other.c_str(), 1), 0);
    EXPECT_TRUE(CReportError::SendPostBufferToUpdate("body"));
    ::unsetenv("VEXIL_REPORT_CONF");
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].args[0], "http://other:1/update");
}

// The settings are cached, but a changed file is read again, even when its
// size stays the same.
TEST_F(ReportSettingsTest, ChangedFileIsReadAgain)
{
    WriteReportSettings("server = first:1\npayload_key = abcdefgh\n");
    EXPECT_TRUE(CReportError::SendPostBufferToUpdate("body"));
    WriteReportSettings("server = other:1\npayload_key = abcdefgh\n");
    EXPECT_TRUE(CReportError::SendPostBufferToUpdate("body"));
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].args[0], "http://first:1/update");
    EXPECT_EQ(posts[1].args[0], "http://other:1/update");
}

TEST(SettingsFileTest, ParseRules)
{
    // Three entries remain. The comment line is dropped although it has an equals sign, c is split
    // at its first one, the carriage return goes with the trailing blank, and the last line counts
    // without a break and replaces the earlier a.
    const settings::Values values = settings::Parse(
        "  # comment = no\n"
        "a=1\n"
        "b = two words \r\n"
        "no equals sign\n"
        " = nameless\n"
        "c = x = y\n"
        "a = 3");
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(values.at("a"), "3");
    EXPECT_EQ(values.at("b"), "two words");
    EXPECT_EQ(values.at("c"), "x = y");
}

TEST(SettingsFileTest, QuotedValuesKeepTheirBlanks)
{
    // Blanks around the value are trimmed first and one pair of quotes is taken off after that, so
    // a blank before the closing quote survives while blanks and a carriage return behind it are
    // lost.
    struct Case {
        const char* line;
        std::string value;
    } const cases[] = {
        {"k = \" Ab3$efg\"", " Ab3$efg"},
        {"k=\"Ab3$efg \"  \r", "Ab3$efg "},
        {"k = \"  \"", "  "},
        {"k = \"\"", ""},
        {"k = \"a\"b\"", "a\"b"},  // only the outer pair goes
        {"k = \"\"quoted\"\"", "\"quoted\""},
        {"k = \"", "\""},  // one quote is no pair
        {"k = \"open", "\"open"},
        {"k = close\"", "close\""},
        {"k =  plain  ", "plain"},  // unquoted: trimmed as ever
    };
    for (const Case& c : cases) {
        const settings::Values values = settings::Parse(c.line);
        // Looking up a missing name with at() throws, so the count is checked first.
        ASSERT_EQ(values.count("k"), 1u) << c.line;
        EXPECT_EQ(values.at("k"), c.value) << c.line;
    }
}

// A key with a blank at either end works when quoted; unquoted, the blank
// is lost and the key is not the one the server expects.
TEST_F(ReportSettingsTest, QuotedPayloadKeyWithBlankEnds)
{
    // Six characters and two quoted blanks make the eight a key needs; without the quotes,
    // trimming leaves Ab3$ef.
    WriteReportSettings(std::string("server = ") + kServer + "\npayload_key = \" Ab3$ef \"\n");
    std::string hex;
    ASSERT_TRUE(CReportError::EncryptPostBuffer("x", hex));
    EXPECT_EQ(Fake().CallsTo("xxAesEncrypt").back().args[0], " Ab3$ef ");

    WriteReportSettings(std::string("server = ") + kServer + "\npayload_key =  Ab3$ef \n");
    Fake().ClearRecordings();
    EXPECT_FALSE(CReportError::EncryptPostBuffer("x", hex)) << "six characters are no key";
    EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 0u);
}

TEST(SettingsFileTest, OversizedOrMissingFileIsNotRead)
{
    TempDir dir;
    settings::Values values;
    EXPECT_FALSE(settings::Load(dir.file("missing"), values));
    // The content is one long comment and would parse, so its size, one byte past the limit, is
    // the reason for the refusal.
    const std::string big = dir.write("big", std::string(settings::kMaxFileSize + 1, '#'));
    EXPECT_FALSE(settings::Load(big, values));
    const std::string fits = dir.write("fits", "k = v\n" + std::string(100, '#'));
    ASSERT_TRUE(settings::Load(fits, values));
    EXPECT_EQ(values.at("k"), "v");
}

}  // namespace

namespace {

// Every report kind that encrypts and posts, as the agent calls it.
struct ReportKind {
    const char* name;
    void (*send)(const std::string& appDir);
};

void SendError(const std::string&)
{
    // A text of its own each time: a repeat would be suppressed.
    static int count = 0;
    (void)CReportError::SendErrInfo("settings once " + std::to_string(++count),
                                    CReportError::_enErrNo(3));
}
void SendCrash(const std::string&)
{
    (void)CReportError::SendCrashInfo("settings once", "#0 frame\n", true);
}
void SendKillSelf(const std::string&)
{
    (void)CReportError::SendKillSelfInfo("settings once", CReportError::_enKillSelf(2));
}
void SendKillSelfWithContext(const std::string&)
{
    (void)CReportError::SendKillSelfInfo("settings once", CReportError::_enKillSelf(2), "agent",
                                         "1.0", "threads");
}
void SendDump(const std::string& appDir)
{
    // Written anew: a dump that was sent is removed.
    const std::string path = appDir + "/core.77";
    std::ofstream(path, std::ios::binary) << std::string(512, 'd');
    (void)CReportError::SendDumpFile(path, "agent");
}
void SendMemoryMap(const std::string&)
{
    bool nscdHostsSeen = false;
    CReportError::SendMemInfo(nscdHostsSeen);
}

const ReportKind kReportKinds[] = {
    {"Error", &SendError},       {"Crash", &SendCrash},
    {"KillSelf", &SendKillSelf}, {"KillSelfWithContext", &SendKillSelfWithContext},
    {"Dump", &SendDump},         {"MemoryMap", &SendMemoryMap},
};

class SettingsReadOncePerReportTest : public ContractTest,
                                      public ::testing::WithParamInterface<ReportKind> {};

// The settings file is replaced while the report is encrypted: the report
// still goes to the server of the settings whose key encrypted it, never to
// the new server under the old key.
TEST_P(SettingsReadOncePerReportTest, ReplacedBetweenEncryptionAndPost)
{
    Fake().ClearRecordings();
    int replaced = 0;
    Fake().onEncrypt = [&] {
        if (replaced++ == 0) {
            WriteReportSettings("server = 127.0.0.2:9\npayload_key = N3wK3y!!\n");
        }
    };
    GetParam().send(appDir());
    Fake().onEncrypt = nullptr;

    const auto encryptions = Fake().CallsTo("xxAesEncrypt");
    ASSERT_EQ(encryptions.size(), 1u);
    EXPECT_EQ(encryptions[0].args[0], kPayloadKey);
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].args[0], kUrl) << "posted with the settings it was encrypted with";

    // The next report reads the new file.
    Fake().ClearRecordings();
    GetParam().send(appDir());
    const auto later = Fake().CallsTo("HttpPost");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].args[0], "http://127.0.0.2:9/update");
    ASSERT_EQ(Fake().CallsTo("xxAesEncrypt").size(), 1u);
    EXPECT_EQ(Fake().CallsTo("xxAesEncrypt")[0].args[0], "N3wK3y!!");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsReadOncePerReportTest, ::testing::ValuesIn(kReportKinds),
                         [](const ::testing::TestParamInfo<ReportKind>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
