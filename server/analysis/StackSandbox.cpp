#include "StackSandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <rapidjson/document.h>

#include "CoreStack.h"
#include "TextSafety.h"

extern char** environ;

namespace analysis {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of shadow memory at start.
constexpr bool kAddressLimitUsable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressLimitUsable = false;
#else
constexpr bool kAddressLimitUsable = true;
#endif
#else
constexpr bool kAddressLimitUsable = true;
#endif

constexpr size_t kMaxErrorBytes = 64u * 1024;

class Pipe {
public:
    Pipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return m_fds[0] >= 0; }
    int read() const { return m_fds[0]; }
    int write() const { return m_fds[1]; }
    void CloseRead() { Close(m_fds[0]); }
    void CloseWrite() { Close(m_fds[1]); }

private:
    static void Close(int& fd)
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int m_fds[2];
};

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        result.push_back(&text[0]);
    }
    result.push_back(nullptr);
    return result;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void StartChild(const Pipe& out, const Pipe& err, const SandboxLimits& limits,
                             char* const* argv, char* const* envp)
{
    ::setpgid(0, 0);
    // A server blocks its stop signals and ignores SIGPIPE; both would pass
    // through exec.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out.write(), 1) < 0 ||
        ::dup2(err.write(), 2) < 0) {
        ::_exit(126);
    }
    // Nothing of the server's reaches the reader: not its sockets, its
    // database or its journal (descriptors opened without O_CLOEXEC), and no
    // privileges gained through exec.
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // a reader that crashes leaves no core of its own
    if (limits.addressSpaceBytes != 0 && kAddressLimitUsable) {
        struct rlimit space = {limits.addressSpaceBytes, limits.addressSpaceBytes};
        ::setrlimit(RLIMIT_AS, &space);
    }
    if (limits.cpuSeconds != 0) {
        struct rlimit cpu = {limits.cpuSeconds, limits.cpuSeconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
    }
    errno = 0;
    (void)::nice(limits.niceness);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// The reader's message, with the blob's path (the server's business, not the
// dump's) said as "the dump".
std::string FirstLine(const std::string& text, const std::string& corePath)
{
    std::string line = text.substr(0, text.find('\n'));
    const std::string prefix = "vexil-report stack: ";
    if (line.rfind(prefix, 0) == 0) {
        line.erase(0, prefix.size());
    }
    for (size_t at = line.find(corePath); !corePath.empty() && at != std::string::npos;
         at = line.find(corePath, at)) {
        line.replace(at, corePath.size(), "the dump");
    }
    return text::Printable(line, 300);
}

std::string DeathReason(int signal, const SandboxLimits& limits)
{
    if (signal == SIGXCPU) {
        return "the reader used up its " + std::to_string(limits.cpuSeconds) + " s of CPU time";
    }
    const std::string name = SignalName(signal);
    return "the reader died of signal " + std::to_string(signal) +
           (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

bool AddressSpaceLimitApplies()
{
    return kAddressLimitUsable;
}

SandboxResult RunStackSandboxed(const SandboxRequest& request, const SandboxLimits& limits)
{
    SandboxResult result;
    const auto started = std::chrono::steady_clock::now();
    const auto finish = [&](std::string reason) {
        result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        result.reason = std::move(reason);
        return result;
    };

    std::vector<std::string> arguments{request.program, "stack", "--json"};
    for (const std::string& dir : request.debugDirs) {
        arguments.push_back("--debuginfo");
        arguments.push_back(dir);
    }
    arguments.push_back("--");
    arguments.push_back(request.corePath);
    std::vector<std::string> environment;
    bool debuginfod = false;
    bool debuginfodTimeout = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
        const std::string_view text = *entry;
        debuginfod = debuginfod || text.rfind("DEBUGINFOD_URLS=", 0) == 0;
        debuginfodTimeout = debuginfodTimeout || text.rfind("DEBUGINFOD_TIMEOUT=", 0) == 0;
    }
    // The client waits 90 s for a silent server by default, per file: far
    // past the reader's deadline. A few seconds lose one module's names, not
    // the whole dump.
    if (debuginfod && !debuginfodTimeout) {
        environment.emplace_back("DEBUGINFOD_TIMEOUT=5");
    }
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);

    Pipe out;
    Pipe err;
    if (!out.ok() || !err.ok()) {
        return finish("cannot make a pipe: " + std::string(::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return finish("cannot start the reader: " + std::string(::strerror(errno)));
    }
    if (pid == 0) {
        StartChild(out, err, limits, argv.data(), envp.data());
    }
    ::setpgid(pid, pid);  // either side may win the race; both ask for the same
    out.CloseWrite();
    err.CloseWrite();

    std::string output;
    std::string errors;
    std::string failure;
    const auto deadline = started + limits.deadline;
    struct pollfd fds[2] = {{out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}};
    int open = 2;
    while (open > 0 && failure.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "no result within " + std::to_string(limits.deadline.count() / 1000) +
                      " s; the reader was stopped";
            break;
        }
        if (request.cancel != nullptr && request.cancel->load()) {
            failure = "the server stopped while the reader ran";
            break;
        }
        // Short waits, so that a cancel is seen soon.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) {
            failure = "cannot wait for the reader: " + std::string(::strerror(errno));
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string& sink = i == 0 ? output : errors;
                const size_t room = i == 0 ? limits.maxOutputBytes : kMaxErrorBytes;
                if (sink.size() + static_cast<size_t>(n) > room) {
                    if (i == 0) {
                        failure = "the reader's result is larger than " +
                                  std::to_string(limits.maxOutputBytes) + " bytes";
                    }
                    continue;  // stderr past its room is dropped
                }
                sink.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (!failure.empty()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!failure.empty()) {
        return finish(failure);
    }
    if (WIFSIGNALED(status)) {
        return finish(DeathReason(WTERMSIG(status), limits));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = FirstLine(errors, request.corePath);
        return finish(why.empty()
                          ? "the reader ended with status " + std::to_string(WEXITSTATUS(status))
                          : why);
    }
    rapidjson::Document document;
    document.Parse(output.c_str(), output.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("threads") ||
        !document["threads"].IsArray()) {
        return finish("the reader's result is not a backtrace");
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    result.ok = true;
    result.json = std::move(output);
    return finish("");
}

}  // namespace analysis
