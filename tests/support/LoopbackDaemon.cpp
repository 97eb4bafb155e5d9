/*
 * Runs a server program as a child process in a temporary directory and watches it by polling. The
 * constructor makes the directory that the other steps depend on; Write fills it, Start runs the
 * program there and waits for its port to take a connection, and Stop or the destructor ends it.
 * m_pid ties these together: it is above 0 from a successful fork until the child is found ended
 * or has been stopped.
 */
#include "LoopbackDaemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into texts, which must outlive them and stay unchanged. The null at the end
// tells execv where the list stops.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(&text[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Polls waitpid, which also reaps the child. An error, as when there is no such child, counts as
// ended. The deadline is tested after the look, so the child gets at least one.
bool Ended(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // The zeroed address leaves port 0, which makes the kernel choose a free port at bind;
    // getsockname then reads the choice back. The result stays 0 when either call fails.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool LoopbackPortAnswers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

LoopbackDaemon::LoopbackDaemon(bool asPostgres)
{
    // Another account may not reach into root's own TMPDIR: /tmp is open to all.
    const char* base = ::geteuid() == 0 ? nullptr : ::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexil-daemon-XXXXXX";
    // mkdtemp fills in the X's in place and makes the directory accessible to its owner alone,
    // hence the chown below for the other account.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        return;
    }
    if (asPostgres && ::geteuid() == 0) {
        const passwd* account = ::getpwnam("postgres");
        if (account == nullptr || ::chown(pattern.c_str(), account->pw_uid, account->pw_gid) != 0) {
            std::filesystem::remove_all(pattern);
            return;
        }
        // Nothing in this class switches to the account; the caller has to pass user() to the
        // program.
        m_user = "postgres";
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
    }
    // Set last, so ok() is false unless the steps above worked.
    m_directory = pattern;
}

LoopbackDaemon::~LoopbackDaemon()
{
    Stop();
    if (!m_directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
}

bool LoopbackDaemon::Write(const std::string& name, const std::string& text)
{
    const std::string path = file(name);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            return false;
        }
    }
    return m_user.empty() ||
           (::chown(path.c_str(), m_uid, m_gid) == 0 && ::chmod(path.c_str(), 0600) == 0);
}

bool LoopbackDaemon::Start(const std::vector<std::string>& argv, int port, std::string& error)
{
    if (!ok() || argv.empty()) {
        error = "no directory for the daemon";
        return false;
    }
    // Arguments, paths and the log are made ready before the fork, so the child makes only system
    // calls up to execv. An allocation there could hang on a lock that another thread held at the
    // fork.
    std::vector<std::string> args = argv;
    const std::vector<char*> pointers = Pointers(args);
    const std::string logPath = file("output.log");
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        error = "cannot open " + logPath;
        return false;
    }
    const char* directory = m_directory.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit O_CLOEXEC, so the program keeps its output while
        // log itself closes at execv.
        if (::chdir(directory) != 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
        }
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(log);
    if (pid < 0) {
        error = "fork failed";
        return false;
    }
    m_pid = pid;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!LoopbackPortAnswers(port)) {
        int status = 0;
        // A program that puts itself in the background looks ended here, so argv must keep it in
        // the foreground. m_pid is reset because the child is reaped and its pid may be reused.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            error = argv[0] + " ended at start:\n" + Log();
            return false;
        }
        if (Clock::now() >= deadline) {
            // Stop comes first, so the log also holds what the program wrote while ending.
            Stop();
            error = argv[0] + " did not listen on port " + std::to_string(port) + ":\n" + Log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void LoopbackDaemon::Stop()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    if (!Ended(m_pid, Clock::now() + std::chrono::seconds(10))) {
        ::kill(m_pid, SIGKILL);
        Ended(m_pid, Clock::now() + std::chrono::seconds(10));
    }
    m_pid = -1;
}

std::string LoopbackDaemon::Log() const
{
    std::ifstream in(file("output.log"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
