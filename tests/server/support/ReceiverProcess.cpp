#include "ReceiverProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "RawHttp.h"
#include "internal/ScopedFd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build on a busy machine starts slowly.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(15);

// Starts argv[0] as a path, without a search through PATH. A negative in or err leaves the child
// with the test's own stream. The pipe ends passed in are close-on-exec, but the copies dup2 makes
// are not, so the child keeps just its standard streams from them.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    }
    // posix_spawn takes pointers to non-const char, so the arguments are copied into writable
    // strings that live until the call returns.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& arg : copies) {
        args.push_back(&arg[0]);
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number itself and does not report failure through a negative
    // pid.
    return spawned == 0 ? pid : -1;
}

// Waits for pid until the deadline; -1 when it did not end (it is then killed).
int WaitUntil(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM, 15,
            // becomes 143, which tells it apart from a normal exit with 0.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads until the first "\n" or the deadline.
bool ReadFirstLine(int fd, std::string& line, std::string& rest, Clock::time_point deadline)
{
    std::string text;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // The pipe closed before a whole line came, for instance because the child exited, so
        // there is no point in waiting for the deadline.
        if (got <= 0) {
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            line = text.substr(0, end);
            // One read can bring more than the first line. The surplus is handed back so that it
            // is not lost from the collected output.
            rest = text.substr(end + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

ReceiverProcess::ReceiverProcess(const std::string& workDir, const std::string& payloadKey,
                                 ReceiverOptions options)
    : m_options(std::move(options)),
      m_confPath(workDir + "/receiver.conf"),
      m_outDir(workDir + "/received")
{
    {
        // The inner block closes the stream, so the settings are on file before the mode is
        // changed and before any child reads them.
        std::ofstream conf(m_confPath, std::ios::trunc);
        conf << "# the receiver's key\npayload_key = " << payloadKey << "\n";
    }
    ::chmod(m_confPath.c_str(), 0600);
}

ReceiverProcess::~ReceiverProcess()
{
    if (m_pid > 0) {
        Stop();
    }
    // Destroying a std::thread that is still joinable ends the whole program, so it is joined here
    // if Stop has not done so.
    if (m_drain.joinable()) {
        m_drain.join();
    }
    if (m_unreadOutput >= 0) {
        ::close(m_unreadOutput);
    }
}

namespace {

long StatusFieldKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a longer field name with the same beginning from matching. For "VmRSS:
        // 5120 kB" atol skips the blanks and stops before the unit, giving 5120.
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

}  // namespace

long ReceiverProcess::RssKb() const
{
    return m_pid > 0 ? StatusFieldKb(m_pid, "VmRSS") : -1;
}

long ReceiverProcess::PeakRssKb() const
{
    return m_pid > 0 ? StatusFieldKb(m_pid, "VmHWM") : -1;
}

bool ReceiverProcess::Start()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return false;
    }
    ScopedFd readEnd(fds[0]);
    ScopedFd writeEnd(fds[1]);
    // Port 0 lets the kernel pick a free port, so the real one is known only from the child's
    // first line of output.
    std::vector<std::string> argv = {VEXIL_REPORT_BIN, "serve",  "--listen", "127.0.0.1:0",
                                     "--conf",         m_confPath, "--out",  m_outDir,
                                     "--sink",         "journal"};
    argv.insert(argv.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    m_pid = Spawn(argv, -1, writeEnd.get(), -1);
    // The parent's copy of the write end must go. While it is open the pipe never reports its end,
    // and ReadFirstLine or the drain thread would go on waiting after the child has exited.
    writeEnd.reset();
    // The limit is put on the child from outside once it runs, so the test program's own address
    // space stays unlimited by it.
    if (m_pid > 0 && m_options.addressSpaceBytes > 0) {
        const rlimit limit{m_options.addressSpaceBytes, m_options.addressSpaceBytes};
        ::prlimit(m_pid, RLIMIT_AS, &limit, nullptr);
    }
    if (m_pid <= 0) {
        ADD_FAILURE() << "cannot start " << VEXIL_REPORT_BIN;
        return false;
    }
    std::string line;
    std::string rest;
    // On a failure from here on m_pid stays set, so the destructor still stops the child.
    if (!ReadFirstLine(readEnd.get(), line, rest, Clock::now() + kStartTimeout)) {
        ADD_FAILURE() << "the receiver did not say where it listens";
        return false;
    }
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "unexpected first line: " << line;
        return false;
    }
    m_port = std::stoi(line.substr(prefix.size()));
    m_output = line + "\n" + rest;
    // The descriptor outlives this method, so it is taken from ScopedFd and passed to the drain
    // thread or kept in m_unreadOutput.
    const int fd = readEnd.release();
    if (!m_options.readOutput) {
        if (m_unreadOutput >= 0) {
            ::close(m_unreadOutput);
        }
        // Kept open though nobody reads it: with no reader left, the child's writes would fail
        // instead of filling the pipe.
        m_unreadOutput = fd;
        return m_port > 0;
    }
    m_drain = std::thread([this, fd] { Drain(fd); });
    return m_port > 0;
}

void ReceiverProcess::Drain(int fd)
{
    char buffer[4096];
    for (;;) {
        // The read is done outside the lock, so Output does not have to wait while the child is
        // silent.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_output.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
}

int ReceiverProcess::Stop(int signal)
{
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, signal);
    // The child has to be gone before the join below, because Drain returns only when the pipe
    // closes. Clearing m_pid after the wait keeps a later Stop from signalling a process that got
    // the same number.
    const int status = WaitUntil(m_pid, Clock::now() + kStopTimeout);
    m_pid = -1;
    if (m_drain.joinable()) {
        m_drain.join();
    }
    return status;
}

std::string ReceiverProcess::Output()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

int ReceiverProcess::Post(const std::string& body) const
{
    const std::string request =
        "POST /update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    // The default of one reply stays, so the read ends with the first complete answer and the 30
    // seconds are just the upper bound.
    RawOptions options;
    options.wait = std::chrono::seconds(30);
    return StatusOf(RawRequest(m_port, request + body, options).reply);
}

RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind picks a free one and getsockname fills it in, in network byte
    // order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot bind a loopback port";
        return;
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// A file that cannot be opened gives an empty list without a test failure. A line that does not
// parse is kept, so indexes still match the lines.
std::vector<rapidjson::Document> ReadJournal(const std::string& path)
{
    std::vector<rapidjson::Document> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document document;
        document.Parse(line.data(), line.size());
        EXPECT_FALSE(document.HasParseError()) << line.substr(0, 200);
        lines.push_back(std::move(document));
    }
    return lines;
}

// SIGPIPE is ignored for the whole test process from here on, so a write to a program that has
// closed its input fails with an error instead of ending the tests.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutSeconds)
{
    ProgramResult result;
    ::signal(SIGPIPE, SIG_IGN);
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    ScopedFd inRead(inPipe[0]), inWrite(inPipe[1]);
    ScopedFd outRead(outPipe[0]), outWrite(outPipe[1]);
    ScopedFd errRead(errPipe[0]), errWrite(errPipe[1]);
    const pid_t pid = Spawn(argv, inRead.get(), outWrite.get(), errWrite.get());
    // With the child's ends closed here, the reads below see the end of output when the program
    // exits.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (pid <= 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t written = 0;
    if (input.empty()) {
        inWrite.reset();
    }
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    // Input and output are served together: writing all input first could lock both sides, the
    // program blocked on a full output pipe and the test on a full input pipe. Non-blocking writes
    // may take only a part, which written keeps track of.
    while ((outRead.get() >= 0 || errRead.get() >= 0) && Clock::now() < deadline) {
        std::vector<pollfd> polls;
        if (inWrite.get() >= 0) {
            polls.push_back({inWrite.get(), POLLOUT, 0});
        }
        if (outRead.get() >= 0) {
            polls.push_back({outRead.get(), POLLIN, 0});
        }
        if (errRead.get() >= 0) {
            polls.push_back({errRead.get(), POLLIN, 0});
        }
        // The 100 ms bound brings the loop back to its deadline check even when nothing happens.
        if (::poll(polls.data(), polls.size(), 100) <= 0) {
            continue;
        }
        for (const pollfd& p : polls) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == inWrite.get()) {
                const ssize_t put = ::write(p.fd, input.data() + written, input.size() - written);
                // The rest of the input is dropped, but the program's output is still read.
                if (put < 0) {
                    inWrite.reset();
                    continue;
                }
                written += static_cast<size_t>(put);
                if (written == input.size()) {
                    inWrite.reset();
                }
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
            if (got <= 0) {
                (p.fd == outRead.get() ? outRead : errRead).reset();
                continue;
            }
            (p.fd == outRead.get() ? result.out : result.err)
                .append(buffer, static_cast<size_t>(got));
        }
    }
    // Closing the input lets a program that still waits for more see its end. The wait then uses
    // the same deadline, so a program that runs over is killed and its status is -1.
    inWrite.reset();
    result.status = WaitUntil(pid, deadline);
    return result;
}
