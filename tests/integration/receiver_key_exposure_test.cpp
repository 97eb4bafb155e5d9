#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KeyForms.h"
#include "ReceiverProcess.h"
#include "ReportError.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "Jw3%tN8r";

bool HoldsKey(const std::string& text)
{
    return !FindKey(text, KeyForms(kKey)).empty();
}

// /proc/<pid>/<what> of every process whose command line names marker.
std::vector<std::string> ProcFilesOf(const std::string& marker, const char* what)
{
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = TempDir::read(entry.path().string() + "/cmdline");
        if (cmdline.find(marker) != std::string::npos) {
            texts.push_back(TempDir::read(entry.path().string() + "/" + what));
        }
    }
    return texts;
}

// The receiver takes the key from its settings file only: it is not in its
// arguments or environment, in what it stores or prints, nor in what it says
// about a settings file that it refuses.
TEST(ReceiverKeyExposure, KeyStaysInTheSettingsFile)
{
    TempDir work;
    ReceiverProcess receiver(work.path(), kKey);
    ASSERT_TRUE(receiver.Start());

    TempDir app;
    app.write("conf/report.conf",
              "server = " + receiver.server() + "\npayload_key = " + kKey + "\n");
    ::setenv("VEXIL_APP_DIR", app.path().c_str(), 1);
    SetReportError("none of these");
    EXPECT_TRUE(
        CReportError::SendErrInfo("receiver error", static_cast<CReportError::_enErrNo>(3)));
    EXPECT_TRUE(CReportError::SendCrashInfo("receiver crash", "bt", true));
    EXPECT_TRUE(
        CReportError::SendKillSelfInfo("receiver kill", CReportError::KILL_SELF_UNSPECIFIED));
    EXPECT_TRUE(CReportError::SendDumpFile(app.write("core.7", std::string(2048, 'd')), "agent"));
    // Tampered and foreign bodies are refused without a word of the key.
    EXPECT_EQ(receiver.Post("{\"version\":1,\"data\":\"" + std::string(80, 'a') + "\"}"), 403);
    EXPECT_EQ(receiver.Post("not json"), 400);
    ::unsetenv("VEXIL_APP_DIR");

    for (int i = 0; i < 600 && ReadJournal(receiver.journalPath()).size() < 4; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ReadJournal(receiver.journalPath()).size(), 4u);

    const std::vector<std::string> cmdlines = ProcFilesOf(receiver.confPath(), "cmdline");
    ASSERT_FALSE(cmdlines.empty()) << "the receiver process is not found";
    for (const std::string& cmdline : cmdlines) {
        EXPECT_FALSE(HoldsKey(cmdline));
    }
    for (const std::string& environment : ProcFilesOf(receiver.confPath(), "environ")) {
        EXPECT_FALSE(HoldsKey(environment));
    }

    // A settings file whose key is refused: the message tells why, not what.
    const std::string badConf =
        work.write("bad.conf", std::string("payload_key = ") + kKey + "X\n");
    const ProgramResult decoded =
        RunProgram({VEXIL_REPORT_BIN, "decode", "--conf", badConf, "-"}, "{}");
    EXPECT_NE(decoded.status, 0);
    EXPECT_FALSE(decoded.err.empty());
    EXPECT_FALSE(HoldsKey(decoded.out + decoded.err)) << decoded.err;

    EXPECT_EQ(receiver.Stop(), 0);
    EXPECT_FALSE(HoldsKey(receiver.Output())) << "the receiver's output";
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
        if (!entry.is_regular_file() || entry.path() == receiver.confPath() ||
            entry.path() == badConf) {
            continue;
        }
        ++files;
        EXPECT_FALSE(HoldsKey(TempDir::read(entry.path().string()))) << entry.path();
    }
    EXPECT_GE(files, 2u) << "the journal and the stored dump at least";
}

}  // namespace
