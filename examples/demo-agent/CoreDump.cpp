/*
 * Obtains a real core file without crashing anything: a forked child sits idle while gcore
 * attaches to it and writes out its memory. DumpChildCore holds the WaitingChild until it returns,
 * so the target outlives RunGcore and is killed and reaped on success and failure alike. The path
 * is handed out only after gcore has exited with status zero and a regular file is found there.
 */
#include "CoreDump.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

constexpr auto kGcoreTimeout = std::chrono::seconds(120);

// Kills and reaps the child on every way out.
class WaitingChild {
public:
    WaitingChild()
    {
        // Only the parent, or a failed fork with -1, returns from the constructor; the child stays
        // inside it and never runs the caller's code.
        m_pid = ::fork();
        if (m_pid != 0) {
            return;
        }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer's shadow memory would make a core of many gigabytes:
        // dump a plain program instead.
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
#endif
        // A loop, because pause returns after a signal handler has run.
        for (;;) {
            ::pause();
        }
    }
    ~WaitingChild()
    {
        // Must exclude -1: kill with that pid would signal every process it may reach.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    pid_t pid() const
    {
        return m_pid;
    }

private:
    pid_t m_pid = -1;
};

// Runs gcore with its output discarded; waits at most kGcoreTimeout.
bool RunGcore(const std::string& prefix, pid_t target, std::string& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // Local copies, since argv takes pointers to non-const characters.
    std::string program = "gcore";
    std::string flag = "-o";
    std::string prefixArg = prefix;
    std::string pidArg = std::to_string(target);
    char* argv[] = {&program[0], &flag[0], &prefixArg[0], &pidArg[0], nullptr};
    pid_t gcore = -1;
    const int spawned = ::posix_spawnp(&gcore, "gcore", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = "cannot start gcore (is gdb installed?)";
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + kGcoreTimeout;
    int status = 0;
    // Zero means still running, so this polls every 50 ms until gcore ends or the deadline passes.
    while (::waitpid(gcore, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(gcore, SIGKILL);
            ::waitpid(gcore, &status, 0);
            error = "gcore did not finish in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The exit code has meaning only after a normal exit, hence this order.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "gcore failed (ptrace may not be permitted here)";
        return false;
    }
    return true;
}

}  // namespace

bool DumpChildCore(const std::string& directory, std::string& path, std::string& error)
{
    const WaitingChild child;
    if (child.pid() < 0) {
        error = "cannot fork";
        return false;
    }
    const std::string prefix = directory + "/core";
    if (!RunGcore(prefix, child.pid(), error)) {
        return false;
    }
    // gcore appends the pid to its prefix: pid 4321 gives core.4321.
    path = prefix + "." + std::to_string(child.pid());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "gcore wrote no " + path;
        return false;
    }
    return true;
}
