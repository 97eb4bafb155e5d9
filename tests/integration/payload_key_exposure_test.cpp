/*
 * Runs the reporting calls with a distinctive payload key and then searches what they left behind
 * for that key. A forked child, its output redirected into the application directory, goes through
 * the calls in a fixed order while the parent's loopback server collects the posts. The parent
 * then scans the files, request bodies and header values, using the forms from KeyForms and the
 * search in FindKey. Counts of posts and files guard against a scan that passes because nothing
 * ran, and a separate test shows that the search can find each encoding.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KeyForms.h"
#include "ReportError.h"
#include "StandInApp.h"
#include "TempDir.h"
#include "vexilCommon/Config.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/TimeUtil.h"

namespace {

using namespace std::chrono_literals;

class PayloadKeyExposure : public StandInApp {
protected:
    // Unusual enough that a match in a log or a post cannot come from ordinary text.
    static constexpr const char* kDistinctKey = "Kv7$pQ9w";

    void SetUp() override
    {
        // The base class goes first, since the settings and files below are written into the
        // directory it provides.
        StandInApp::SetUp();
        WriteSettings(kDistinctKey);
        dir().write(
            "data/data." + std::to_string(zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek()),
            std::string(4000, 'l') + "\nolder log line\nnewer log line\n");
        m_dump = dir().write("core.4242", std::string(4096, 'c'));
    }

    // Full path of the dump that the child uploads, written before the fork.
    std::string m_dump;
};

// Every report kind with the distinctive key, successes and the failures
// that log; then no file the run left (but the settings file), no output and
// no post holds the key in any form.
TEST_F(PayloadKeyExposure, NoFileLogOutputOrPostHoldsTheKey)
{
    // Both capture files lie inside the application directory, so the scan below covers the
    // child's output without a step of its own.
    const std::string out = dir().file("captured.out");
    const std::string err = dir().file("captured.err");
    const std::string appDir = dir().path();
    const std::string dump = m_dump;

    const int status = ChildProcess::Fork(
        [&]() -> int {
            // Close-on-exec applies to these two descriptors but not to the copies dup2 makes, so
            // a program the child starts would still write to the captured files.
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
                return 2;
            }
            (void)CSingleton<CConfig>::NewInstance();
            const std::string cache = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
            const auto kill = CReportError::KILL_SELF_UNSPECIFIED;
            const auto errNo = static_cast<CReportError::_enErrNo>(9);
            // The order is part of the test: the replay needs the record cached just before it,
            // and the switch to a dead port comes near the end so that the earlier reports can
            // still be delivered. Each step returns true when it went as planned, so expected
            // failures are negated.
            const std::vector<std::function<bool()>> steps = {
                [&] { return CReportError::SendErrInfo("error text", errNo); },
                // The repeat is logged with its text.
                [&] { return CReportError::SendErrInfo("error text", errNo); },
                [&] { return CReportError::SendCrashInfo("crash", "backtrace", true); },
                [&] { return CReportError::SendLastLog(2000); },
                [&] { return CReportError::SendKillSelfInfo("kill", kill); },
                [&] {
                    std::string buffer;
                    return CReportError::BuildKillSelfPostBuffer("kill", kill, "name", "1.0", "bt",
                                                                 buffer);
                },
                [&] { return CReportError::CacheKillSelfInfo(cache, "cached", kill); },
                [&] { return CReportError::ReportCachedKillSelfInfo(cache); },
                [&] { return !CReportError::GetSendBuffer("file content", "file.txt").empty(); },
                [&] {
                    bool nscdHostsSeen = false;
                    // The outcome is not checked here; the number of requests the parent counts
                    // shows whether the post arrived.
                    CReportError::SendMemInfo(nscdHostsSeen);
                    return true;
                },
                [&] { return CReportError::SendDumpFile(dump, "agent"); },
                [&] {
                    std::string hex;
                    return CReportError::EncryptPostBuffer("plain", hex);
                },
                [&] { return !GetUuid().empty(); },
                [&] {
                    CpuMaxProc(0);
                    return true;
                },
                // Failures that log: a refused cache path, a missing dump, a
                // replay while the server is gone.
                [&] {
                    return !CReportError::CacheKillSelfInfo(appDir + "/elsewhere.log", "x", kill);
                },
                [&] {
                    (void)CReportError::SendDumpFile(appDir + "/no-such-core", "agent");
                    return true;
                },
                [&] { return CReportError::CacheKillSelfInfo(cache, "kept", kill); },
                [&] {
                    // Only the port changes. The key must stay in the settings so that the failing
                    // calls still have it at hand when they write to the log.
                    dir().write("conf/report.conf", "server = 127.0.0.1:1\npayload_key = " +
                                                        std::string(kDistinctKey) + "\n");
                    return !CReportError::ReportCachedKillSelfInfo(cache);
                },
                [&] { return !CReportError::SendErrInfo("error after outage", errNo); },
            };
            for (size_t i = 0; i < steps.size(); ++i) {
                if (!steps[i]()) {
                    // The exit status names the step that failed, counted from zero: 17 means step
                    // 7, the replay of the cached record. Status 2 is left for a failed
                    // redirection.
                    return static_cast<int>(10 + i);
                }
            }
            return 0;
        },
        120s);
    // A sequence that broke off would leave little to search, so the scan is not attempted after
    // it.
    ASSERT_EQ(status, 0) << "the sequence did not run as planned";
    // Error, crash, last log, kill-self, cache replay, memory map, dump.
    EXPECT_EQ(server().requestCount(), 7u);

    const std::vector<std::string> forms = KeyForms(kDistinctKey);
    const std::string settings = dir().file("conf/report.conf");
    size_t filesRead = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir().path())) {
        // The settings file is the one place where the key belongs, so it alone is left out of the
        // search.
        if (!entry.is_regular_file() || entry.path() == settings) {
            continue;
        }
        // Counted so that an almost empty directory cannot pass as a clean result.
        ++filesRead;
        // An empty answer means that none of the forms occurs in the file.
        const std::string found = FindKey(TempDir::read(entry.path().string()), forms);
        EXPECT_EQ(found, "") << entry.path() << " holds the key";
    }
    // The agent log, the UUID file, the counter file, the kill-self cache and
    // the two captured streams at least.
    EXPECT_GE(filesRead, 5u);
    // The record cached before the outage must still be there, which shows that the failed replay
    // kept it and that the scan read a real cache file.
    EXPECT_TRUE(TempDir::exists(dir().file("MonitorSelfKill.log")));
    // Finding this message proves that the failure path wrote to the log just searched; without
    // it, the absence of the key there would say little.
    EXPECT_NE(TempDir::read(
                  dir().file("data/data." +
                             std::to_string(zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek())))
                  .find("report cached killself info fail"),
              std::string::npos)
        << "the failures logged";

    for (const LoopbackServer::Request& request : server().requests()) {
        EXPECT_EQ(FindKey(request.body, forms), "") << "a post holds the key";
        for (const auto& header : request.headers) {
            EXPECT_EQ(FindKey(header.second, forms), "") << "a header holds the key";
        }
    }
}

}  // namespace

namespace {

// The search itself: every form is found inside other text.
TEST(PayloadKeyForms, EveryFormIsFoundInsideOtherText)
{
    const std::string key = "Kv7$pQ9w";
    const std::vector<std::string> forms = KeyForms(key);
    // Base64 turns three bytes into four characters, so the same key looks different after zero,
    // one or two leading bytes, and each shift needs its own form. Three leading bytes fill a
    // whole group and bring back the first case. Hex is tried in both letter cases.
    const std::vector<std::string> texts = {
        "log: " + key + " end",
        "data=" + zub::CAlgorithmUtil::toHex(key) + ";",
        "DATA=" + Lowercase(zub::CAlgorithmUtil::toHex(key)) + ";",
        "b64 " + zub::CAlgorithmUtil::toBase64(key),
        "b64 " + zub::CAlgorithmUtil::toBase64("a" + key + "tail"),
        "b64 " + zub::CAlgorithmUtil::toBase64("ab" + key + "tail"),
        "b64 " + zub::CAlgorithmUtil::toBase64("abc" + key),
    };
    for (const std::string& text : texts) {
        EXPECT_NE(FindKey(text, forms), "") << text;
    }
    // The search must not match on fragments: the first seven of the eight characters, or the
    // base64 of the first three, which is S3Y3, are not the key.
    EXPECT_EQ(FindKey("nothing of it, not even Kv7$pQ9 or " + zub::CAlgorithmUtil::toBase64("Kv7"),
                      forms),
              "");
}

}  // namespace
