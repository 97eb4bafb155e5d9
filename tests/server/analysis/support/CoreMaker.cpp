/*
 * Turns a program into a core file and checks the result by looking for a non-empty file, not by a
 * tool's exit status. CrashCore first lets the kernel dump the crashing process and falls back to
 * gdb, while LiveCore starts a process, waits until it signals readiness through a file, and has
 * gcore dump it from outside. Both tools run through RunCommand, which collects their output under
 * a deadline so that the error text can go into why. Everything a child needs is built before
 * fork.
 */
#include "CoreMaker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

// An edit "A=1" drops the inherited A and is appended, while a bare "A" only drops it. A bare name
// removes inherited entries only, so together with "A=1" in the same list the new value still
// stands.
std::vector<std::string> EditedEnvironment(const std::vector<std::string>& edits)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& edit : edits) {
            if (edit.substr(0, edit.find('=')) == name) {
                replaced = true;
            }
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    for (const std::string& edit : edits) {
        if (edit.find('=') != std::string::npos) {
            result.push_back(edit);
        }
    }
    return result;
}

// The pointers lead into texts itself, so the vector must outlive the exec call and stay
// unchanged. The closing null is how the exec functions find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(&text[0]);
    }
    result.push_back(nullptr);
    return result;
}

// An empty file counts as absent, so a core or ready file that was created but not yet written is
// not taken.
bool IsFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

std::string CorePattern()
{
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    return pattern;
}

// Runs program in dir with an unlimited core size; the kernel's core file,
// or empty.
std::string KernelCore(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir)
{
    const std::string pattern = CorePattern();
    // Only these two patterns put the core under a predictable name in the working directory. A
    // pipe to a handler, another path or an unreadable setting sends the caller to gdb.
    if (pattern != "core" && pattern != "core.%p") {
        return "";
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork, so the child allocates nothing between fork and exec.
    std::vector<char*> pointers = Pointers(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "";
    }
    if (pid == 0) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        // The pattern is a relative name, so the child must stand in dir for the core to land
        // there. A relative program path would be resolved against dir as well, because exec comes
        // later.
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(program.c_str(), pointers.data());
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG gives 0 while the child still runs, which lets this loop poll every 10 ms and
    // enforce its 60 seconds.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exit codes 126 and 127 from the child end here too, as does a fatal signal for which the
    // kernel wrote no core.
    if (!WIFSIGNALED(status) || !WCOREDUMP(status)) {
        return "";
    }
    // Linux can append the pid even when the pattern is plain "core", so both names are tried.
    for (const std::string& name : {std::string("core"), "core." + std::to_string(pid)}) {
        if (IsFile(dir + "/" + name)) {
            return dir + "/" + name;
        }
    }
    return "";
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                         const std::vector<std::string>& edits)
{
    CommandResult result;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec drops the pipe ends at exec, while the dup2 copies on 1 and 2 lack the flag
    // and stay open for the command.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = EditedEnvironment(edits);
    std::vector<char*> argp = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Standard input is empty, so a command that asks a question reads end of file instead of
        // waiting. If exec then fails, the caller sees status 127.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each stream is read as it fills; reading one to its end first could block the command on the
    // other's full pipe. A descriptor of -1 is ignored by poll, which marks a finished stream.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // End of file needs all write ends closed, which is why this process gave up its own copies
    // before the loop.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents without POLLIN, so any event leads to a read, which then
            // reports the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A command that exits with 3 gives status 3 and signal 0. One killed at the deadline keeps
    // status -1 and gets signal 9 with timedOut set.
    if (WIFEXITED(status) && !result.timedOut) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool CrashCore(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, std::string& core, std::string& why)
{
    core = KernelCore(program, args, dir);
    if (!core.empty()) {
        return true;
    }
    // gdb stops at the fatal signal and writes the process as it stands.
    const std::string path = dir + "/gdb.core";
    // The order matters: run returns when the signal stops the program, the core is written while
    // the process still exists, then it is killed. Everything after --args belongs to the program,
    // so its arguments are appended last.
    std::vector<std::string> argv{
        "gdb", "-batch", "-nx",    "-ex",  "run", "-ex", "generate-core-file " + path,
        "-ex", "kill",   "--args", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult gdb = RunCommand(argv, std::chrono::seconds(120));
    if (!IsFile(path)) {
        why = "neither the kernel nor gdb wrote a core: " + gdb.err;
        return false;
    }
    core = path;
    return true;
}

bool LiveCore(const std::string& program, const std::string& dir, long mebibytes, std::string& core,
              std::string& why)
{
    // The program is handed this path and must write at least one byte to it once its memory is
    // set up.
    const std::string ready = dir + "/ready";
    std::vector<std::string> argv{program, "wait", ready, std::to_string(mebibytes)};
    std::vector<char*> pointers = Pointers(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = "cannot fork";
        return false;
    }
    if (pid == 0) {
        ::execv(program.c_str(), pointers.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!IsFile(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string prefix = dir + "/live";
    CommandResult gcore;
    // Checked again because the loop also ends at the deadline, and then there is nothing worth
    // dumping.
    if (IsFile(ready)) {
        gcore = RunCommand({"gcore", "-o", prefix, std::to_string(pid)}, std::chrono::seconds(120));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // gcore appends the pid to the prefix, so pid 1234 gives live.1234. The path is set even when
    // the result is false, so callers go by the return value.
    core = prefix + "." + std::to_string(pid);
    if (!IsFile(core)) {
        why = "gcore wrote no " + core + ": " + gcore.err;
        return false;
    }
    return true;
}
