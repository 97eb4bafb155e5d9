#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ReportIntake.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

const std::string kKey = "K3y!pa55";

std::string EnvelopeOf(const std::string& plain)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, plain, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

std::string FileRecord(const std::string& logfile, const std::string& content)
{
    return R"({"app_name":"vexil_client","client_ip":"10.0.0.1","cur_version":"5",)"
           R"("type":"log","file_type":"core","logfile":")" +
           logfile + R"(","base64":1,"vm_id":"","uuid":"u","compress":"zlib","logdata":")" +
           zub::CAlgorithmUtil::toBase64(zub::CZipUtil::zlibCompress(content)) + R"("})";
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A receiver's output directory with a journal and a human log in files.
class ReportIntakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_human = std::fopen(m_dir.file("human.log").c_str(), "w");
        ASSERT_NE(m_human, nullptr);
        std::string error;
        ASSERT_TRUE(m_files.Open(m_dir.file("files"), error)) << error;
        ASSERT_TRUE(m_journal.Open(m_dir.file("reports.jsonl"), m_human, error)) << error;
    }
    void TearDown() override { std::fclose(m_human); }

    std::vector<std::string> JournalLines() const
    {
        return Lines(TempDir::read(m_dir.file("reports.jsonl")));
    }

    TempDir m_dir;
    std::FILE* m_human = nullptr;
    FileStore m_files;
    ReportJournal m_journal;
};

TEST_F(ReportIntakeTest, JournalsAnErrorRecordAsSentWithOneHumanLine)
{
    const std::string record =
        R"({"type":"err_log","vm_id":"","app_name":"agentd","identity_ip":"10.1.2.3",)"
        R"("error_no":7,"app_version":"5","logdata":"a\"b","uuid":"u"})";
    const std::string body = EnvelopeOf(record);
    ReportIntake intake(kKey, m_files, m_journal);

    const IntakeResult result = intake.Accept(body, "127.0.0.1:4000");

    EXPECT_EQ(result.status, 200) << result.message;
    const std::vector<std::string> lines = JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    rapidjson::Document line;
    line.Parse(lines[0].c_str());
    ASSERT_TRUE(line.IsObject());
    const char* const names[] = {"received", "peer", "body_size", "kind", "record"};
    ASSERT_EQ(line.MemberCount(), 5u);
    size_t i = 0;
    for (auto m = line.MemberBegin(); m != line.MemberEnd(); ++m, ++i) {
        EXPECT_STREQ(m->name.GetString(), names[i]);
    }
    EXPECT_EQ(std::string(line["received"].GetString()).size(), 24u);
    EXPECT_STREQ(line["peer"].GetString(), "127.0.0.1:4000");
    EXPECT_EQ(line["body_size"].GetUint64(), body.size());
    EXPECT_STREQ(line["kind"].GetString(), "error");
    EXPECT_NE(lines[0].find(R"("record":)" + record + "}"), std::string::npos);

    std::fflush(m_human);
    const std::vector<std::string> human = Lines(TempDir::read(m_dir.file("human.log")));
    ASSERT_EQ(human.size(), 1u);
    EXPECT_NE(human[0].find("error"), std::string::npos);
    EXPECT_NE(human[0].find("app=agentd ip=10.1.2.3 errno=7"), std::string::npos);
}

TEST_F(ReportIntakeTest, PutsTheSavedFileWhereLogdataStood)
{
    std::string content(3000, '\0');
    content += "tail";
    ReportIntake intake(kKey, m_files, m_journal);

    const IntakeResult result =
        intake.Accept(EnvelopeOf(FileRecord("../../x", content)), "127.0.0.1:1");

    ASSERT_EQ(result.status, 200) << result.message;
    EXPECT_EQ(TempDir::read(m_dir.file("files/x")), content);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
        entries.push_back(entry.path().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{m_dir.file("files"), m_dir.file("files/x"),
                                        m_dir.file("human.log"), m_dir.file("reports.jsonl")}));
    const std::vector<std::string> lines = JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    rapidjson::Document line;
    line.Parse(lines[0].c_str());
    const rapidjson::Value& record = line["record"];
    const char* const names[] = {"app_name",  "client_ip", "cur_version", "type",
                                 "file_type", "logfile",   "base64",      "vm_id",
                                 "uuid",      "compress",  "saved_file",  "saved_size"};
    ASSERT_EQ(record.MemberCount(), 12u);
    size_t i = 0;
    for (auto m = record.MemberBegin(); m != record.MemberEnd(); ++m, ++i) {
        EXPECT_STREQ(m->name.GetString(), names[i]);
    }
    EXPECT_STREQ(record["logfile"].GetString(), "../../x");
    EXPECT_EQ(record["saved_file"].GetString(), m_dir.file("files/x"));
    EXPECT_EQ(record["saved_size"].GetUint64(), content.size());
}

struct RefusalCase {
    const char* label;
    std::string body;
    int status;
};

TEST_F(ReportIntakeTest, RefusesWithoutJournalingOrSaving)
{
    std::string wrongCipher;
    ASSERT_TRUE(
        zub::CAlgorithmUtil::xxAesEncrypt("wrongKey", R"({"type":"err_log"})", wrongCipher));
    const RefusalCase cases[] = {
        {"not JSON", "{", 400},
        {"wrong key",
         R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(wrongCipher) + R"("})", 403},
        {"unknown kind", EnvelopeOf(R"({"type":"other"})"), 400},
        {"zlib bomb", EnvelopeOf(FileRecord("bomb", std::string(5000, '\0'))), 400},
        {"file report without logdata",
         EnvelopeOf(R"({"type":"log","file_type":"core","logfile":"x","base64":1,)"
                    R"("compress":"zlib"})"),
         400},
    };
    ReportIntake intake(kKey, m_files, m_journal, 4096);
    for (const RefusalCase& c : cases) {
        const IntakeResult result = intake.Accept(c.body, "127.0.0.1:1");
        EXPECT_EQ(result.status, c.status) << c.label << ": " << result.message;
        EXPECT_FALSE(result.message.empty()) << c.label;
    }
    EXPECT_TRUE(JournalLines().empty());
    EXPECT_FALSE(TempDir::exists(m_dir.file("files/bomb")));
}

}  // namespace
