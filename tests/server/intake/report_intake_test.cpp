#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileStore.h"
#include "IntakeCounters.h"
#include "JournalSink.h"
#include "OperatorLog.h"
#include "ReportIntake.h"
#include "ReportJournal.h"
#include "StorageQuota.h"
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

std::string ErrorRecord(const std::string& app, const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":")" + app +
           R"(","identity_ip":"10.1.2.3","error_no":7,"app_version":"5","logdata":")" + text +
           R"(","uuid":"u"})";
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

// A journal sink on a temporary directory, its operator lines in a file.
class ReportIntakeTest : public ::testing::Test {
protected:
    void SetUp() override { Open(ingest::QuotaLimits{0, 0, 0}); }

    void Open(ingest::QuotaLimits limits, size_t maxInflated = intake::kMaxInflatedSize)
    {
        m_intake.reset();
        m_sink.reset();
        m_humanLog.reset();
        if (m_humanFd < 0) {
            m_humanFd = ::open(m_dir.file("human.log").c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
        ASSERT_GE(m_humanFd, 0);
        std::string error;
        ASSERT_TRUE(m_files.Open(m_dir.file("files"), error)) << error;
        ASSERT_TRUE(m_journal.Open(m_dir.file("reports.jsonl"), error)) << error;
        m_quota = std::make_unique<ingest::StorageQuota>(m_dir.path(), limits, 0);
        m_humanLog = std::make_unique<intake::OperatorLog>(m_humanFd);
        m_sink = std::make_unique<ingest::JournalSink>(m_files, m_journal, *m_quota,
                                                       m_humanLog.get(), maxInflated);
        m_intake = std::make_unique<intake::ReportIntake>(kKey, *m_sink, m_counters, nullptr);
    }

    void TearDown() override
    {
        m_intake.reset();
        m_sink.reset();
        m_humanLog.reset();
        ::close(m_humanFd);
    }

    intake::IntakeResult Accept(const std::string& body, const std::string& peer = "127.0.0.1:1")
    {
        intake::IntakeResult result{-1, "done was not called"};
        m_intake->Accept(body, peer, [&result](intake::IntakeResult r) { result = std::move(r); });
        return result;
    }

    std::vector<std::string> JournalLines() const
    {
        return Lines(TempDir::read(m_dir.file("reports.jsonl")));
    }

    std::vector<std::string> HumanLines()
    {
        m_humanLog.reset();  // written out
        m_humanLog = std::make_unique<intake::OperatorLog>(m_humanFd);
        m_sink =
            std::make_unique<ingest::JournalSink>(m_files, m_journal, *m_quota, m_humanLog.get());
        m_intake = std::make_unique<intake::ReportIntake>(kKey, *m_sink, m_counters, nullptr);
        return Lines(TempDir::read(m_dir.file("human.log")));
    }

    TempDir m_dir;
    int m_humanFd = -1;
    ingest::FileStore m_files;
    ingest::ReportJournal m_journal;
    intake::IntakeCounters m_counters;
    std::unique_ptr<ingest::StorageQuota> m_quota;
    std::unique_ptr<intake::OperatorLog> m_humanLog;
    std::unique_ptr<ingest::JournalSink> m_sink;
    std::unique_ptr<intake::ReportIntake> m_intake;
};

TEST_F(ReportIntakeTest, JournalsAnErrorRecordAsSentWithOneEscapedHumanLine)
{
    const std::string record = ErrorRecord("agent\\n\\u001b[31mforged", "a\\\"b");
    const std::string body = EnvelopeOf(record);

    const intake::IntakeResult result = Accept(body, "127.0.0.1:4000");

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
    rapidjson::Document sent;
    sent.Parse(record.c_str());
    EXPECT_NE(lines[0].find(R"("record":)" + intake::ToCompactJson(sent) + "}"), std::string::npos);

    // The line break and the escape sequence in the program's name cannot
    // start or colour an operator's line.
    const std::vector<std::string> human = HumanLines();
    ASSERT_EQ(human.size(), 1u);
    EXPECT_NE(human[0].find("app=agent\\x0a\\x1b[31mforged ip=10.1.2.3 errno=7"), std::string::npos)
        << human[0];
    const intake::IntakeSnapshot counts = m_counters.Snapshot();
    EXPECT_EQ(counts.received, 1u);
    EXPECT_EQ(counts.accepted, 1u);
}

TEST_F(ReportIntakeTest, SavesFileContentUnderTimeHostAndUploadName)
{
    std::string content(3000, '\0');
    content += "tail";
    std::vector<std::string> saved;
    // The same upload name many times over: each its own file, found
    // without trying the names already taken.
    for (int i = 0; i < 30; ++i) {
        const intake::IntakeResult result = Accept(EnvelopeOf(FileRecord("../../smaps", content)));
        ASSERT_EQ(result.status, 200) << result.message;
    }
    for (const std::string& name : TempDir::entries(m_dir.file("files"))) {
        saved.push_back(name);
        EXPECT_EQ(TempDir::read(m_dir.file("files/" + name)), content);
        EXPECT_NE(name.find("_10.0.0.1_smaps"), std::string::npos) << name;
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
    EXPECT_EQ(saved.size(), 30u);

    const std::vector<std::string> lines = JournalLines();
    ASSERT_EQ(lines.size(), 30u);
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
    EXPECT_STREQ(record["logfile"].GetString(), "../../smaps");
    EXPECT_EQ(std::string(record["saved_file"].GetString()).rfind(m_dir.file("files/"), 0), 0u);
    EXPECT_EQ(record["saved_size"].GetUint64(), content.size());
}

struct RefusalCase {
    const char* label;
    std::string body;
    int status;
    const char* reason;  // the counter it is counted under
};

TEST_F(ReportIntakeTest, RefusesWithoutJournalingOrSaving)
{
    Open(ingest::QuotaLimits{0, 0, 0}, 4096);
    std::string wrongCipher;
    ASSERT_TRUE(
        zub::CAlgorithmUtil::xxAesEncrypt("wrongKey", R"({"type":"err_log"})", wrongCipher));
    std::string deep;
    for (int i = 0; i < 1000; ++i) {
        deep += "[";
    }
    const RefusalCase cases[] = {
        {"not JSON", "{", 400, "not-json"},
        {"150,000 brackets", std::string(150000, '['), 400, "bad-envelope"},
        {"wrong key",
         R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(wrongCipher) + R"("})", 403,
         "undecryptable"},
        {"unknown kind", EnvelopeOf(R"({"type":"other"})"), 400, "record-check"},
        {"record nested 1000 deep", EnvelopeOf(R"({"type":"err_log","x":)" + deep), 400,
         "record-too-complex"},
        {"a member of the wrong type",
         EnvelopeOf(R"({"type":"err_log","vm_id":"","app_name":"a","identity_ip":"i",)"
                    R"("error_no":"7","app_version":"5","logdata":"t","uuid":"u"})"),
         400, "record-check"},
        {"zlib bomb", EnvelopeOf(FileRecord("bomb", std::string(5000, '\0'))), 400, "file-content"},
    };
    for (const RefusalCase& c : cases) {
        const intake::IntakeResult result = Accept(c.body);
        EXPECT_EQ(result.status, c.status) << c.label << ": " << result.message;
        EXPECT_FALSE(result.message.empty()) << c.label;
    }
    EXPECT_TRUE(JournalLines().empty());
    EXPECT_TRUE(TempDir::entries(m_dir.file("files")).empty());
    const intake::IntakeSnapshot counts = m_counters.Snapshot();
    EXPECT_EQ(counts.received, std::size(cases));
    EXPECT_EQ(counts.accepted, 0u);
    for (const RefusalCase& c : cases) {
        EXPECT_GE(counts.refusedByReason.count(c.reason), 1u) << c.label;
    }
    EXPECT_EQ(counts.refusedByStatus.at(400), std::size(cases) - 1);
    ASSERT_FALSE(counts.lastMinutes.empty());
    EXPECT_EQ(counts.lastMinutes.back().refused, std::size(cases));
}

TEST_F(ReportIntakeTest, KeepsEachClientAndTheWholeWithinTheirQuotas)
{
    const std::string content(20000, 'c');
    Open(ingest::QuotaLimits{50000, 120000, 0});
    // One client gets two files of 20,000 bytes in, not a third.
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("a", content)), "10.0.0.1:1").status, 200);
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("b", content)), "10.0.0.1:2").status, 200);
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("c", content)), "10.0.0.1:3").status, 429);
    // Others still do, until the total is spent.
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("d", content)), "10.0.0.2:1").status, 200);
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("e", content)), "10.0.0.3:1").status, 200);
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("f", content)), "10.0.0.4:1").status, 200);
    EXPECT_EQ(Accept(EnvelopeOf(FileRecord("g", content)), "10.0.0.5:1").status, 507);
    EXPECT_EQ(JournalLines().size(), 5u);
    EXPECT_EQ(TempDir::entries(m_dir.file("files")).size(), 5u);

    // A free-space floor above what the disk has refuses everything.
    Open(ingest::QuotaLimits{0, 0, 1ull << 60});
    EXPECT_EQ(Accept(EnvelopeOf(ErrorRecord("a", "full"))).status, 507);
    EXPECT_EQ(JournalLines().size(), 5u);
}

// /healthz in journal mode: a report the journal could not take makes the
// sink unwritable until one goes in; the counts name the kind and why.
TEST_F(ReportIntakeTest, AFailedJournalWriteIsUnwritableUntilTheNextOneGoesIn)
{
    std::string why;
    EXPECT_TRUE(m_sink->Writable(why)) << why;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 20;  // as a full disk would, the line fails partway
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const intake::IntakeResult failed = Accept(EnvelopeOf(ErrorRecord("agent", "lost")));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(failed.status, 500) << failed.message;
    EXPECT_FALSE(m_sink->Writable(why));
    EXPECT_EQ(why, "the journal's latest write failed");

    const intake::IntakeResult kept = Accept(EnvelopeOf(ErrorRecord("agent", "kept")));
    EXPECT_EQ(kept.status, 200) << kept.message;
    EXPECT_TRUE(m_sink->Writable(why)) << why;
    const intake::IntakeSnapshot counts = m_counters.Snapshot();
    EXPECT_EQ(counts.acceptedByKind, (std::map<std::string, uint64_t, std::less<>>{{"error", 1}}));
    EXPECT_EQ(counts.refusedByReason,
              (std::map<std::string, uint64_t, std::less<>>{{"store-failed", 1}}));
}

TEST(ReportJournalTest, RepairsAFragmentAndCutsBackAFailedLine)
{
    TempDir dir;
    const std::string path = dir.write("reports.jsonl", "{\"a\":1}\n{\"b\":2}\n{\"torn");
    ingest::ReportJournal journal;
    std::string error;
    uint64_t repaired = 0;
    ASSERT_TRUE(journal.Open(path, error, &repaired)) << error;
    EXPECT_EQ(repaired, 6u);
    EXPECT_EQ(TempDir::read(path), "{\"a\":1}\n{\"b\":2}\n");

    // A file size limit makes the next line fail partway, as a full disk
    // would.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGXFSZ, &ignore, &before);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int errorNumber = 0;
    const bool appended =
        journal.Append("{\"c\":\"" + std::string(100, 'x') + "\"}", error, &errorNumber);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_FALSE(appended);
    EXPECT_EQ(errorNumber, EFBIG);
    EXPECT_EQ(TempDir::read(path), "{\"a\":1}\n{\"b\":2}\n");

    ASSERT_TRUE(journal.Append("{\"d\":4}", error)) << error;
    EXPECT_EQ(TempDir::read(path), "{\"a\":1}\n{\"b\":2}\n{\"d\":4}\n");
}

TEST(OperatorLogTest, DropsAndCountsLinesNobodyReadsWithoutBlocking)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto start = std::chrono::steady_clock::now();
    {
        intake::OperatorLog log(fds[1], 100);
        // Far more than a pipe holds, and nobody reads.
        for (int i = 0; i < 20000; ++i) {
            log.Line("line " + std::to_string(i) + std::string(200, 'x'));
        }
        EXPECT_GT(log.dropped(), 0u);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
    // Once read, the output tells how many went.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_NE(text.find("line 0xxx"), std::string::npos);
    EXPECT_LE(text.size(), 70000u);
    ::close(fds[0]);
    ::close(fds[1]);

    // A full pipe: the writer waits, the queue of two fills, the rest is
    // dropped; once read, the output tells how many.
    int again[2];
    ASSERT_EQ(::pipe2(again, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (::write(again[1], filler.data(), filler.size()) > 0) {
    }
    std::string told;
    {
        intake::OperatorLog log(again[1], 2);
        for (int i = 0; i < 10; ++i) {
            log.Line("burst");
        }
        EXPECT_GE(log.dropped(), 7u);
        // Reads until the text has come, for at most 30 s.
        const auto drainUntil = [&](const std::string& awaited) {
            for (int i = 0; i < 3000 && told.find(awaited) == std::string::npos; ++i) {
                while ((got = ::read(again[0], buffer, sizeof buffer)) > 0) {
                    told.append(buffer, static_cast<size_t>(got));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        // The notice goes out with the queued lines: the queue is empty then.
        drainUntil("operator lines dropped");
        log.Line("after");
        drainUntil("after\n");
    }
    EXPECT_NE(told.find("operator lines dropped"), std::string::npos)
        << told.substr(told.size() - 200);
    EXPECT_NE(told.find("after\n"), std::string::npos);
    ::close(again[0]);
    ::close(again[1]);
}

}  // namespace
