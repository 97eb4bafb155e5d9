// Many reports in one process: are descriptors and memory flat?
//
// Posts N error reports with distinct texts (10000 by default) to a report
// receiver (vexil-report serve) in a child process, then a tenth as many to a
// closed port, and prints the process's open descriptors, VmRSS and VmHWM
// before the first report, after it, at 1000, at every tenth of N and at the
// end, with the number of reports the receiver journaled.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClosedPort.h"
#include "ProcessFigures.h"
#include "ReportError.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the receiver
// inherits the environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Written to both the receiver's and the reporter's settings; the two sides must hold the same
// key.
constexpr const char* kPayloadKey = "So4k!t3s";

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string, so LineCount gives 0 for a journal that
// was never created.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Counts newlines, so a last line still being written is left out.
size_t LineCount(const std::string& path)
{
    const std::string text = ReadFile(path);
    size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// The receiver in a child process, its output in a file; stopped when this
// goes.
class Receiver {
public:
    // Starts the receiver and waits up to ten seconds for it to announce its port. Nothing is
    // thrown for a failed start: port() stays 0, and the caller must check it.
    Receiver(const std::string& binary, const std::string& dir)
        : m_outDir(dir + "/received"), m_outputPath(dir + "/receiver.out")
    {
        const std::string conf = dir + "/receiver.conf";
        WriteFile(conf, std::string("payload_key = ") + kPayloadKey + "\n");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens and truncates the file itself. With a file instead of a pipe, nobody has
        // to keep reading for the receiver to go on writing.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Port 0 lets the kernel pick a free port, which is why the real one has to be read from
        // the output below.
        std::vector<std::string> argv = {binary,   "serve", "--listen", "127.0.0.1:0",
                                         "--conf", conf,    "--out",    m_outDir, "--sink", "journal"};
        std::vector<char*> args;
        for (std::string& arg : argv) {
            // These pointers reach into the strings of argv, which must stay unchanged until the
            // spawn call has returned.
            args.push_back(&arg[0]);
        }
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            // Marks that there is no child, so the wait below and the destructor skip it. The
            // destructor's test matters: kill with -1 would signal every process the user may
            // signal.
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        const std::string prefix = "listening on 127.0.0.1:";
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && m_port <= 0 && Clock::now() < deadline) {
            const std::string output = ReadFile(m_outputPath);
            if (output.compare(0, prefix.size(), prefix) == 0 &&
                output.find('\n') != std::string::npos) {
                m_port = std::atoi(output.c_str() + prefix.size());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Receiver()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waiting reaps the child and makes sure it has ended before main removes the
            // directory it writes to.
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int port() const { return m_port; }
    std::string journalPath() const { return m_outDir + "/reports.jsonl"; }

private:
    std::string m_outDir;
    std::string m_outputPath;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Rewrites the reporter's settings. Soak calls it once for the receiver and again to turn the
// later posts to the closed port. The conf directory must exist already, as a file stream does not
// create it.
void UseServer(const std::string& dir, int port)
{
    WriteFile(dir + "/conf/report.conf", "server = 127.0.0.1:" + std::to_string(port) +
                                             "\npayload_key = " + kPayloadKey + "\n");
}

void PrintFigures(const char* phase, long reports, long delivered)
{
    const ProcessFigures figures = ProcessFigures::Now();
    std::printf("%-10s %8ld %9ld %5ld %10ld %10ld\n", phase, reports, delivered, figures.openFds,
                figures.vmRssKb, figures.vmHwmKb);
    // Flushed per row, so progress shows during a long run even when the output is redirected.
    std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, std::string& receiver, long& reports)
{
    // Options are taken as name and value pairs, so the loop stops before a name that has no
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--receiver") {
            receiver = argv[i + 1];
        } else if (name == "--reports") {
            reports = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            return false;
        }
    }
    // An odd argc means that every name had its value, the program name being the odd one. The
    // minimum of ten keeps reports / 10 at 1 or more, since Soak uses it as a divisor. Text that
    // is no number parses as 0 and is rejected here too.
    return argc % 2 == 1 && !receiver.empty() && reports >= 10;
}

// The soak in dir; 0 when every report was posted and every refused post
// failed.
int Soak(const std::string& dir, const std::string& receiverBinary, long reports)
{
    std::printf("%-10s %8s %9s %5s %10s %10s\n", "phase", "reports", "delivered", "fds", "VmRSS_kB",
                "VmHWM_kB");
    // Taken before the receiver is spawned, as the baseline for the later rows.
    PrintFigures("start", 0, 0);
    const Receiver receiver(receiverBinary, dir);
    if (receiver.port() <= 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        return 1;
    }
    UseServer(dir, receiver.port());

    const auto start = Clock::now();
    long delivered = 0;
    for (long i = 1; i <= reports; ++i) {
        const std::string text = "soak report " + std::to_string(i) + " " + std::string(160, 's');
        delivered +=
            CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(9)) ? 1 : 0;
        if (i == 1) {
            // With 10000 reports the rows come at 1, 1000, 2000 and so on to 10000; with 50000
            // they come at 1, 1000, 5000, 10000 and onwards.
            PrintFigures("first", i, delivered);
        } else if (i == 1000 || i % (reports / 10) == 0) {
            PrintFigures("delivered", i, delivered);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The failure path: every post refused at connect.
    const long failing = reports / 10;
    long refused = 0;
    {
        // Kept alive by this block until the last refused post is done.
        const ClosedPort closed;
        UseServer(dir, closed.port());
        for (long i = 1; i <= failing; ++i) {
            const std::string text = "soak refused " + std::to_string(i);
            // Counts the other way round from the loop above: a post that fails adds one, because
            // failure is the expected result here.
            refused +=
                CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(9)) ? 0 : 1;
        }
    }
    // The delivered column shows the posts that got through in spite of the closed port, so 0 is
    // expected.
    PrintFigures("refused", failing, failing - refused);

    // 10000 reports in 2.5 s print as 250 us a report. The journal is counted while the receiver
    // still runs.
    std::printf(
        "posted %ld of %ld in %.2f s (%.0f us a report); the receiver journaled %zu; "
        "%ld of %ld posts to a closed port failed\n",
        delivered, reports, seconds, seconds * 1e6 / static_cast<double>(reports),
        LineCount(receiver.journalPath()), refused, failing);
    // The journaled number is only printed; the exit status rests on what SendErrInfo returned.
    return delivered == reports && refused == failing ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string receiverBinary = VEXIL_REPORT_BIN;
    long reports = 10000;
    if (!ParseOptions(argc, argv, receiverBinary, reports)) {
        std::fprintf(stderr, "usage: vexil_soak_reports [--receiver VEXIL_REPORT] [--reports N]\n");
        return 2;
    }
    char pattern[] = "/tmp/vexil-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string dir = pattern;
    // UseServer writes report.conf into this directory.
    mkdir((dir + "/conf").c_str(), 0700);
    setenv("VEXIL_APP_DIR", dir.c_str(), 1);
    // An inherited value could name another settings file in place of the one UseServer rewrites.
    unsetenv("VEXIL_REPORT_CONF");
    const int status = Soak(dir, receiverBinary, reports);
    // The overload with an error code does not throw, so a failed cleanup leaves the status of the
    // soak as it is.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
