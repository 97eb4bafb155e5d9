/*
 * Checks that the agent's UUID is created once per application directory, stored in
 * conf/vexil.uuid and agreed on by all processes that ask for it. Since a process may remember its
 * answer, most tests start this same executable again as a child. Environment variables turn the
 * child into a probe that writes its answers to a file and exits before the test runner starts;
 * the parent waits for it and reads that file. For the race, two pipes line the children up and
 * release them together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "zubUtil/VexilInfo.h"

using zub::CVexilInfo;

namespace {

// A child started by these tests runs only this: it asks for the UUID in a
// process of its own (nothing cached) and leaves before the test runner
// starts.
//   VEXIL_UUID_PROBE_OUT     file to write the answer to, one line per call
//   VEXIL_UUID_PROBE_READY   descriptor to tell the parent it is ready
//   VEXIL_UUID_PROBE_GO      descriptor whose end-of-file starts it
//   VEXIL_UUID_PROBE_THEN    application directory for a second call
bool RunUuidProbe()
{
    // Without this variable the process is an ordinary test run and goes on to the test runner.
    const char* out = getenv("VEXIL_UUID_PROBE_OUT");
    if (out == nullptr) {
        return false;
    }
    if (const char* ready = getenv("VEXIL_UUID_PROBE_READY")) {
        // One byte per child; the parent adds up the bytes to learn how many are waiting.
        const char byte = 'r';
        (void)!write(atoi(ready), &byte, 1);
    }
    if (const char* go = getenv("VEXIL_UUID_PROBE_GO")) {
        // Blocks until the last write end of the pipe is closed. The parent sends no data, so the
        // end-of-file reaches all waiting children at once.
        char byte;
        (void)!read(atoi(go), &byte, 1);
    }
    std::string answer = CVexilInfo::GetVexilUuid() + "\n";
    if (const char* then = getenv("VEXIL_UUID_PROBE_THEN")) {
        // The directory changes within the same process, so the second answer shows whether the
        // first result was remembered.
        setenv("VEXIL_APP_DIR", then, 1);
        answer += CVexilInfo::GetVexilUuid() + "\n";
    }
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, so the parent doesn't take a cut-off answer for a
    // whole one.
    const bool written =
        fd >= 0 && write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    // Static initialization is still under way here, so the process leaves at once, without
    // running destructors or exit handlers.
    _exit(written && close(fd) == 0 ? 0 : 1);
}

// Its initializer runs before main, which is what diverts a child. In a probe the call does not
// return.
[[maybe_unused]] const bool kProbe = RunUuidProbe();

constexpr auto kChildTimeout = std::chrono::seconds(30);

// 8-4-4-4-12 lowercase hex digits, version 4, RFC 4122 variant.
bool IsVersion4(const std::string& text)
{
    // "V" stands for the variant digit, one of 8, 9, a or b. Other characters except "x" must
    // match as they are, so position 14 has to be "4".
    const std::string shape = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const bool ok = shape[i] == 'x'   ? hex
                        : shape[i] == 'V' ? c == '8' || c == '9' || c == 'a' || c == 'b'
                                          : c == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline counts as a line. An empty line is kept: "\n" gives one empty
    // string, which is how a failed UUID call shows up.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<std::string> ProbeEnvironment(const std::string& appDir, const std::string& out)
{
    // The last three entries hold a name without a value; callers append their NAME=value entries
    // behind them.
    return {"VEXIL_APP_DIR=" + appDir, "VEXIL_UUID_PROBE_OUT=" + out, "VEXIL_UUID_PROBE_READY",
            "VEXIL_UUID_PROBE_GO", "VEXIL_UUID_PROBE_THEN"};
}

// The answers of one fresh process.
std::vector<std::string> ProbeOnce(const TempDir& scratch, const std::string& appDir,
                                   std::vector<std::string> extra = {})
{
    // Numbers the answer files, so several probes can share one scratch directory without reading
    // each other's answers.
    static int serial = 0;
    const std::string out = scratch.file("answer." + std::to_string(++serial));
    std::vector<std::string> environment = ProbeEnvironment(appDir, out);
    environment.insert(environment.end(), extra.begin(), extra.end());
    const int status =
        ChildProcess::Run("/proc/self/exe", {"vexil_info_probe"}, environment, kChildTimeout);
    // ASSERT_EQ can't be used in a function that returns a value, so callers check the number of
    // lines before they index.
    EXPECT_EQ(status, 0);
    return SplitLines(TempDir::read(out));
}

std::string UuidFile(const TempDir& app)
{
    return app.file("conf/vexil.uuid");
}

// Both ends close on exec unless handed down with Inherit.
class PipePair {
public:
    PipePair()
    {
        // On failure both ends are -1, which Close skips and ProbeRacing reports.
        if (pipe2(m_fds, O_CLOEXEC) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~PipePair()
    {
        CloseRead();
        CloseWrite();
    }
    // A copy would close the same descriptors a second time.
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    int read() const { return m_fds[0]; }
    int write() const { return m_fds[1]; }
    // Clears the close-on-exec flag. The number stays the same across exec, so it can be passed to
    // the child as text.
    static void Inherit(int fd) { fcntl(fd, F_SETFD, 0); }
    void CloseRead() { Close(m_fds[0]); }
    void CloseWrite() { Close(m_fds[1]); }

private:
    // Takes the descriptor by reference and sets it to -1, so the destructor does nothing for an
    // end that was closed earlier.
    static void Close(int& fd)
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int m_fds[2];
};

// Starts count children that all ask at the same moment; their answers.
std::vector<std::string> ProbeRacing(const TempDir& scratch, const std::string& appDir, int count)
{
    PipePair ready;
    PipePair go;
    EXPECT_TRUE(ready.read() >= 0 && go.read() >= 0);
    // Only these two ends are handed down. If a child inherited the write end of go, closing it in
    // the parent would not produce the end-of-file the children wait for.
    PipePair::Inherit(ready.write());
    PipePair::Inherit(go.read());
    std::vector<pid_t> children;
    std::vector<std::string> outs;
    for (int i = 0; i < count; ++i) {
        outs.push_back(scratch.file("race." + std::to_string(i)));
        std::vector<std::string> environment = ProbeEnvironment(appDir, outs.back());
        environment.push_back("VEXIL_UUID_PROBE_READY=" + std::to_string(ready.write()));
        environment.push_back("VEXIL_UUID_PROBE_GO=" + std::to_string(go.read()));
        children.push_back(
            ChildProcess::Start("/proc/self/exe", {"vexil_info_probe"}, environment));
    }
    // With the parent's copy closed, the read below reports end-of-file if all children have died,
    // instead of waiting for the deadline.
    ready.CloseWrite();
    go.CloseRead();
    // Every child is at the start line, or the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    int readyCount = 0;
    while (readyCount < count && std::chrono::steady_clock::now() < deadline) {
        struct pollfd poller = {ready.read(), POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is checked even when no child reports.
        if (poll(&poller, 1, 100) > 0) {
            char bytes[64];
            const ssize_t n = ::read(ready.read(), bytes, sizeof bytes);
            if (n <= 0) {
                break;
            }
            // One read may collect the bytes of several children, so its length is the number of
            // children that reported.
            readyCount += static_cast<int>(n);
        }
    }
    EXPECT_EQ(readyCount, count);
    // Closes the last write end and so starts the race. This also happens after a timeout, so that
    // children still waiting can finish.
    go.CloseWrite();
    std::vector<std::string> answers;
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(ChildProcess::Wait(children[i], kChildTimeout), 0) << "child " << i;
        const std::vector<std::string> lines = SplitLines(TempDir::read(outs[i]));
        // A child without an answer counts as an empty string, so it shows up as a disagreement
        // and the result keeps one entry per child.
        answers.push_back(lines.empty() ? std::string() : lines[0]);
    }
    return answers;
}

TEST(VexilUuid, StableWithinAndAcrossProcesses)
{
    TempDir app;
    TempDir scratch;
    const std::vector<std::string> first = ProbeOnce(scratch, app.path());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(IsVersion4(first[0])) << first[0];
    EXPECT_EQ(TempDir::read(UuidFile(app)), first[0] + "\n");

    const std::vector<std::string> second = ProbeOnce(scratch, app.path());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], first[0]);

    // Another application directory is another agent.
    TempDir otherApp;
    const std::vector<std::string> other = ProbeOnce(scratch, otherApp.path());
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(IsVersion4(other[0]));
    EXPECT_NE(other[0], first[0]);
}

TEST(VexilUuid, RepeatedCallsInOneProcessAgree)
{
    TempDir app;
    // This test asks in the test process itself. The variable is removed before the checks so that
    // it doesn't reach later tests.
    setenv("VEXIL_APP_DIR", app.path().c_str(), 1);
    const std::string first = CVexilInfo::GetVexilUuid();
    const std::string second = CVexilInfo::GetVexilUuid();
    unsetenv("VEXIL_APP_DIR");
    EXPECT_TRUE(IsVersion4(first)) << first;
    EXPECT_EQ(second, first);
}

// A failed first call is not remembered: the next call in the same process,
// with a usable directory, succeeds.
TEST(VexilUuid, FailureIsEmptyAndNotCached)
{
    TempDir app;
    TempDir scratch;
    const std::string notADirectory = scratch.write("plain-file", "x");
    // A plain file serves as the first application directory, so no conf directory can exist
    // beneath it.
    const std::vector<std::string> answers =
        ProbeOnce(scratch, notADirectory, {"VEXIL_UUID_PROBE_THEN=" + app.path()});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "");
    EXPECT_TRUE(IsVersion4(answers[1])) << answers[1];
    EXPECT_EQ(TempDir::read(UuidFile(app)), answers[1] + "\n");
}

struct StartState {
    const char* what;
    // Content of conf/vexil.uuid before the race; null: no file.
    const char* content;
    // The stored UUID is kept.
    bool kept;
};

// GoogleTest finds this function by argument type; without it, a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const StartState& start, std::ostream* out)
{
    *out << start.what;
}

class VexilUuidRace : public ::testing::TestWithParam<StartState> {};

TEST_P(VexilUuidRace, RacingProcessesEndWithOneValue)
{
    const StartState start = GetParam();
    TempDir app;
    TempDir scratch;
    if (start.content != nullptr) {
        app.write("conf/vexil.uuid", start.content);
    }
    const std::vector<std::string> answers = ProbeRacing(scratch, app.path(), 8);
    ASSERT_EQ(answers.size(), 8u);
    // Equal answers collapse in the set, so a size of one means all eight processes agree.
    const std::set<std::string> distinct(answers.begin(), answers.end());
    ASSERT_EQ(distinct.size(), 1u) << "processes disagree";
    const std::string uuid = answers[0];
    EXPECT_TRUE(IsVersion4(uuid)) << uuid;
    if (start.kept) {
        // A UUID has 36 characters, which leaves out a stored newline. The file itself must be
        // unchanged, so one stored without a newline doesn't gain one.
        EXPECT_EQ(uuid, std::string(start.content).substr(0, 36));
        EXPECT_EQ(TempDir::read(UuidFile(app)), start.content);
    } else {
        EXPECT_EQ(TempDir::read(UuidFile(app)), uuid + "\n");
    }
    // No temporary file is left behind.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app.file("conf"))) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the whole set makes any extra name in conf fail the test.
    EXPECT_EQ(names, std::set<std::string>{"vexil.uuid"});
}

// Stored text is kept only if it is one lowercase version 4 UUID with at most a newline after it.
// "TrailingGarbage" begins with a valid UUID and must still be replaced. The labels also become
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, VexilUuidRace,
    ::testing::Values(
        StartState{"Missing", nullptr, false}, StartState{"Empty", "", false},
        StartState{"NotAUuid", "not a uuid\n", false},
        StartState{"Uppercase", "0F8FAD5B-D9CB-469F-A165-70867728950E\n", false},
        StartState{"Version1", "c232ab00-9414-11ec-b3c8-9f6bdeced846\n", false},
        StartState{"TrailingGarbage", "0f8fad5b-d9cb-469f-a165-70867728950e\nx", false},
        StartState{"Truncated", "0f8fad5b-d9cb-469f-a165-7086772895", false},
        StartState{"Valid", "0f8fad5b-d9cb-469f-a165-70867728950e\n", true},
        StartState{"ValidWithoutNewline", "0f8fad5b-d9cb-469f-a165-70867728950e", true}),
    [](const ::testing::TestParamInfo<StartState>& test) { return test.param.what; });

}  // namespace
