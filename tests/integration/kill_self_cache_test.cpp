/*
 * Follows a kill-self record from its encrypted cache file to the server and checks that neither a
 * refused connection nor a killed writer damages it. Each test points the settings file in a
 * temporary application directory at a loopback port, then caches, reads back and decrypts the
 * record with the key those settings carry. Replay needs the order settings, cache, report: a
 * failed report leaves the file byte for byte, a successful one posts its content unchanged. The
 * second test forks a writer and kills it at varied moments, using the file left on disk as the
 * only evidence.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ClosedPort.h"
#include "LoopbackServer.h"
#include "ReportError.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/TimeUtil.h"

namespace {

using namespace std::chrono_literals;

// UseServerPort writes this key into the settings and Decrypt uses it directly, so both must take
// it from here. With two different keys the records would no longer parse after decryption.
constexpr const char* kPayloadKey = "Kx7!q2Zp";

std::string MemberText(const rapidjson::Document& document, const char* name)
{
    // The order of the checks matters: HasMember may only be asked of an object, and the lookup by
    // name needs the member to exist. A missing member, a member of another type and an empty
    // string all come back as empty text.
    if (!document.IsObject() || !document.HasMember(name) || !document[name].IsString()) {
        return {};
    }
    // The explicit length keeps text that contains a NUL character whole.
    return {document[name].GetString(), document[name].GetStringLength()};
}

// The plain record behind a hex text, through the real payload cipher; empty
// when the text does not decrypt.
std::string Decrypt(const std::string& hex)
{
    std::string cipher;
    if (!zub::CAlgorithmUtil::fromHex(hex, cipher)) {
        return {};
    }
    std::string plain;
    if (!zub::CAlgorithmUtil::xxAesDecrypt(kPayloadKey, cipher, plain)) {
        return {};
    }
    return plain;
}

// Encoding validation turns bytes that are not valid UTF-8 into a parse error. Empty text is a
// parse error too, so a failed Decrypt shows up in the caller's HasParseError check.
rapidjson::Document ParseStrict(const std::string& json)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    return document;
}

// The "data" of a posted envelope.
std::string EnvelopeData(const std::string& body)
{
    const rapidjson::Document envelope = ParseStrict(body);
    EXPECT_FALSE(envelope.HasParseError()) << body;
    // These expectations do not stop the test, so a malformed envelope still reaches MemberText,
    // which answers with empty text.
    EXPECT_TRUE(envelope.IsObject() && envelope.HasMember("version") &&
                envelope["version"].IsInt() && envelope["version"].GetInt() == 1)
        << body;
    return MemberText(envelope, "data");
}

// A loopback port that refuses connections: bound, never listening, held for
// the test's life so that nobody else takes it.
class KillSelfCacheIntegrationTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so TearDown removes the directory setting
    // before another test can inherit it.
    void SetUp() override
    {
        ::setenv("VEXIL_APP_DIR", m_appDir.path().c_str(), 1);
        ::unsetenv("VEXIL_REPORT_CONF");
    }
    void TearDown() override { ::unsetenv("VEXIL_APP_DIR"); }

    // Replaces the whole settings file. The tests call it again midway to move from the refusing
    // port to a live server while the key stays the same, so records cached earlier can still be
    // decrypted.
    void UseServerPort(uint16_t port)
    {
        m_appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(port) +
                                               "\npayload_key = " + kPayloadKey + "\n");
    }

    // Today's agent log, long enough for the tail the replay sends after it.
    void WriteAgentLog()
    {
        std::string log;
        // Lines are 17 to 20 bytes long here, so the loop ends after 1056 of them with 20010
        // bytes.
        for (int i = 0; log.size() < 20000; ++i) {
            log += "agent log line " + std::to_string(i) + "\n";
        }
        const int32_t weekday = zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek();
        m_appDir.write("data/data." + std::to_string(weekday), log);
    }

    const std::string& appDir() const { return m_appDir.path(); }

private:
    TempDir m_appDir;
};

TEST_F(KillSelfCacheIntegrationTest, KeptWhileTheServerRefusesPostedWhenItAnswers)
{
    const ClosedPort refusing;
    ASSERT_NE(refusing.port(), 0);
    UseServerPort(refusing.port());

    const std::string path = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
    ASSERT_EQ(path, appDir() + "/MonitorSelfKill.log");
    // The reason 9 is cast from a plain number because the test only needs to find the same
    // integer again in kill_reason.
    ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "watchdog fired",
                                                static_cast<CReportError::_enKillSelf>(9)));
    const std::string cached = TempDir::read(path);
    const rapidjson::Document record = ParseStrict(Decrypt(cached));
    ASSERT_FALSE(record.HasParseError()) << "the cache holds an encrypted kill-self record";
    EXPECT_EQ(MemberText(record, "type"), "killself");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The trailing space allows further text after the caller's own.
    EXPECT_EQ(MemberText(record, "kill_info").rfind("watchdog fired ", 0), 0u);
    ASSERT_TRUE(record["kill_reason"].IsInt());
    EXPECT_EQ(record["kill_reason"].GetInt(), 9);

    EXPECT_FALSE(CReportError::ReportCachedKillSelfInfo(path));
    EXPECT_EQ(TempDir::read(path), cached) << "kept for the next attempt";

    LoopbackServer server;
    UseServerPort(server.port());
    WriteAgentLog();
    EXPECT_TRUE(CReportError::ReportCachedKillSelfInfo(path));
    EXPECT_FALSE(TempDir::exists(path));

    ASSERT_TRUE(server.waitForRequests(2, 5s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/update");
    // The body carries the cached text exactly as it stood on disk, so the replay neither encrypts
    // the record again nor alters it.
    EXPECT_EQ(requests[0].body, "{\"version\":1,\"data\":\"" + cached + "\"}");

    // The second request is the report that follows the replay. It is encrypted separately, so it
    // is checked through its decrypted fields.
    const rapidjson::Document lastLog = ParseStrict(Decrypt(EnvelopeData(requests[1].body)));
    ASSERT_FALSE(lastLog.HasParseError()) << "the last-log report decrypts";
    EXPECT_EQ(MemberText(lastLog, "type"), "err_log");
    ASSERT_TRUE(lastLog.HasMember("error_no") && lastLog["error_no"].IsInt());
    EXPECT_EQ(lastLog["error_no"].GetInt(), 2);
}

// The child: caches records of changing size until it is killed (bounded, in
// case nobody does). It says once on the pipe that a first record is written.
[[noreturn]] void CacheUntilKilled(const std::string& path, int readyFd, int round)
{
    bool told = false;
    for (int i = 0; i < 20000; ++i) {
        // The filler length jumps between writes, so a shorter record often replaces a longer one:
        // i = 25 gives 197975 characters and i = 26 gives 5894. The largest product, 19999 * 7919
        // = 158372081, fits an int.
        const std::string killInfo = "round " + std::to_string(round) + " write " +
                                     std::to_string(i) + " " +
                                     std::string(static_cast<size_t>((i * 7919) % 200000), 'k');
        if (CReportError::CacheKillSelfInfo(path, killInfo,
                                            static_cast<CReportError::_enKillSelf>(round)) &&
            !told) {
            const char ready = 'r';
            // The flag is set only when the byte went out, so a failed write is tried again after
            // the next cached record.
            told = ::write(readyFd, &ready, 1) == 1;
        }
    }
    ::_exit(0);
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout)
{
    // A timeout of zero only samples the pipe. Expiry and a poll error both count as not readable.
    pollfd poller{fd, POLLIN, 0};
    return ::poll(&poller, 1, static_cast<int>(timeout.count())) == 1;
}

TEST_F(KillSelfCacheIntegrationTest, KilledWriterLeavesNoFileOrOneWholeRecord)
{
    const std::string path = CReportError::GetKillSelfCacheFilePath("vexil-agent");
    // No round posts anything; the settings are needed here for the key that encrypts the records.
    const ClosedPort refusing;
    UseServerPort(refusing.port());

    constexpr int kRounds = 30;
    int roundsWithFile = 0;
    int roundsThatWrote = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every third round starts without a file and may be killed before
        // its first record is in place.
        const bool fromScratch = round % 3 == 0;
        if (fromScratch) {
            std::filesystem::remove(path);
        }
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // This call never returns, so the child cannot run the parent's checks or the
            // fixture's cleanup.
            CacheUntilKilled(path, ready[1], round);
        }
        ::close(ready[1]);
        // Ordinary rounds wait for the first record, so the kill lands while an existing file is
        // being replaced. From scratch there is no wait, and the answer is not used.
        const bool wrote = WaitReadable(ready[0], fromScratch ? 0ms : 20000ms);
        // Kill at a different point of the write loop each round; from
        // scratch, anywhere from before the first write to well after it.
        const long pauseNs = fromScratch ? round * 5000000L : (round % 10) * 1500000L;
        const struct timespec pause = {0, pauseNs};
        ::nanosleep(&pause, nullptr);
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing writes to the file any more, so the checks below see
        // its final state.
        const pid_t reaped = ::waitpid(child, &status, 0);
        // Closed only now: a child telling a closed pipe would die of SIGPIPE.
        ::close(ready[0]);
        ASSERT_EQ(reaped, child);
        // Death by SIGKILL also shows that the child had not finished its loop and left by itself.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (!fromScratch) {
            ASSERT_TRUE(wrote) << "the child never wrote a record";
            ++roundsThatWrote;
        }

        if (!TempDir::exists(path)) {
            EXPECT_TRUE(fromScratch) << "a record written once is never lost";
            continue;
        }
        ++roundsWithFile;
        const std::string content = TempDir::read(path);
        ASSERT_FALSE(content.empty());
        ASSERT_LT(content.size(), 0x100000u);
        // A record cut short or mixed with an older one would fail to decrypt or to parse, which
        // is how a torn write is noticed.
        const rapidjson::Document record = ParseStrict(Decrypt(content));
        ASSERT_FALSE(record.HasParseError()) << "a whole record, " << content.size() << " bytes";
        EXPECT_EQ(MemberText(record, "type"), "killself");
        // The space after the number keeps round 1 from matching round 10, and the prefix rules
        // out a record left by an earlier round.
        EXPECT_EQ(MemberText(record, "kill_info").rfind("round " + std::to_string(round) + " ", 0),
                  0u);
    }
    // Of the 30 rounds, 20 wait for a record and must leave a file; the 10 from scratch may add to
    // that number.
    EXPECT_GE(roundsWithFile, roundsThatWrote);

    // Round 30 starts from scratch and may leave no file, so one is written to give the replay
    // something to send.
    if (!TempDir::exists(path)) {
        ASSERT_TRUE(CReportError::CacheKillSelfInfo(path, "after the rounds",
                                                    static_cast<CReportError::_enKillSelf>(1)));
    }
    const std::string left = TempDir::read(path);
    LoopbackServer server;
    UseServerPort(server.port());
    ASSERT_TRUE(CReportError::ReportCachedKillSelfInfo(path));
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const std::string data = EnvelopeData(server.requests().at(0).body);
    EXPECT_EQ(data, left);
    const rapidjson::Document record = ParseStrict(Decrypt(data));
    ASSERT_FALSE(record.HasParseError());
    EXPECT_EQ(MemberText(record, "type"), "killself");
}

}  // namespace
