#include "StackSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <rapidjson/document.h>

#include "CoreStack.h"
#include "ReaderConfinement.h"
#include "ReaderFiles.h"
#include "TextSafety.h"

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
// libdw keeps a few files open per module.
constexpr rlim_t kReaderDescriptors = 256;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Owns both ends of a pipe. O_CLOEXEC closes these descriptors at exec, while the copies that dup2
// makes on 1 and 2 do not inherit the flag and stay open for the reader.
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
            // Marks the end as closed, so the destructor cannot close the same number again after
            // the process has reused it for something else.
            fd = -1;
        }
    }
    int m_fds[2];
};

// Builds the null-ended array that execve takes. The pointers lead into texts, so those strings
// must stay alive and unchanged until exec. It is called before the fork because allocating memory
// is not async-signal-safe.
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

std::vector<std::string> ReaderArguments(const SandboxRequest& request)
{
    std::vector<std::string> arguments{request.program, "stack", "--json"};
    for (const std::string& dir : request.debugDirs) {
        arguments.push_back("--debuginfo");
        arguments.push_back(dir);
    }
    for (const std::string& dir : request.sourceDirs) {
        arguments.push_back("--sources");
        arguments.push_back(dir);
    }
    // The core comes as the standard input.
    arguments.push_back("--");
    arguments.push_back("-");
    return arguments;
}

// Nothing of the server's environment (its database password, its paths)
// but what the debuginfod client reads.
std::vector<std::string> ReaderEnvironment()
{
    std::vector<std::string> environment;
    for (const char* name : {"DEBUGINFOD_URLS", "DEBUGINFOD_TIMEOUT", "DEBUGINFOD_CACHE_PATH"}) {
        const char* value = std::getenv(name);
        if (value != nullptr) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    // The client waits 90 s for a silent server by default, per file: far
    // past the reader's deadline. A few seconds lose one module's names, not
    // the whole dump.
    if (std::getenv("DEBUGINFOD_URLS") != nullptr && std::getenv("DEBUGINFOD_TIMEOUT") == nullptr) {
        environment.emplace_back("DEBUGINFOD_TIMEOUT=5");
    }
    environment.emplace_back("PATH=/usr/bin:/bin");
    return environment;
}

// The rest of the child's steps, between fork and exec: async-signal-safe
// calls only, each ending the child rather than running it with less
// isolation than it should have.

void ResetSignals()
{
    // A server blocks its stop signals and ignores SIGPIPE; both would pass
    // through exec.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

// The core as standard input, the pipes as output; nothing else of the
// server's reaches the reader: not its sockets, its database or its journal
// (descriptors opened without O_CLOEXEC).
void WireDescriptors(int core, const Pipe& out, const Pipe& err)
{
    if (::dup2(core, 0) < 0 || ::dup2(out.write(), 1) < 0 || ::dup2(err.write(), 2) < 0) {
        ::_exit(126);
    }
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
}

// A network namespace of its own: no interface but a loopback that is down.
// Kept only when the operator named debuginfod servers to ask.
void LeaveTheNetwork(bool keepNetwork, bool root)
{
    if (keepNetwork) {
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0 && !root) {
        // An unprivileged server may still have user namespaces.
        (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
    }
}

void DropIdentity(const ReaderIdentity& identity)
{
    // The bounding set first: dropping it needs the capability being lost.
    for (int cap = 0; cap <= 63; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) {
            break;
        }
    }
    if (!identity.change) {
        return;
    }
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
        ::setresuid(identity.uid, identity.uid, identity.uid) != 0 || ::geteuid() == 0) {
        ::_exit(126);
    }
}

// Killed with the server, even by SIGKILL; set after the change of user,
// which clears it.
void DieWithServer(pid_t server)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != server) {
        ::_exit(126);
    }
}

void ApplyLimits(const SandboxLimits& limits)
{
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // a reader that crashes leaves no core of its own
    struct rlimit files = {kReaderDescriptors, kReaderDescriptors};
    ::setrlimit(RLIMIT_NOFILE, &files);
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
}

struct ChildPlan {
    int core = -1;
    const Pipe* out = nullptr;
    const Pipe* err = nullptr;
    const SandboxLimits* limits = nullptr;
    const ReaderIdentity* identity = nullptr;
    pid_t server = 0;
    bool root = false;
    bool keepNetwork = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

[[noreturn]] void StartChild(const ChildPlan& plan)
{
    ::setpgid(0, 0);
    ResetSignals();
    WireDescriptors(plan.core, *plan.out, *plan.err);
    LeaveTheNetwork(plan.keepNetwork, plan.root);
    DropIdentity(*plan.identity);
    DieWithServer(plan.server);
    ApplyLimits(*plan.limits);
    ::execve(plan.argv[0], plan.argv, plan.envp);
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

std::string ReaderProgram()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path dir = self.parent_path();
        for (const std::filesystem::path& candidate :
             {dir / "vexil-core-reader",
              dir / ".." / "libexec" / "vexil-report" / "vexil-core-reader"}) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.lexically_normal().string();
            }
        }
    }
    return "/proc/self/exe";
}

// False in builds with the address or thread sanitizer, where StartChild leaves addressSpaceBytes
// unapplied.
bool AddressSpaceLimitApplies()
{
    return kAddressLimitUsable;
}

namespace {

// The reader's output read until it ends, the deadline, a cancel or too
// much of it; failure says which when it did not end by itself.
struct ReaderOutput {
    std::string out;
    std::string err;
    std::string failure;
};

ReaderOutput Collect(const Pipe& out, const Pipe& err, const SandboxRequest& request,
                     const SandboxLimits& limits, std::chrono::steady_clock::time_point started)
{
    ReaderOutput result;
    const auto deadline = started + limits.deadline;
    struct pollfd fds[2] = {{out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}};
    int open = 2;
    while (open > 0 && result.failure.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.failure = "no result within " + std::to_string(limits.deadline.count() / 1000) +
                             " s; the reader was stopped";
            break;
        }
        if (request.cancel != nullptr && request.cancel->load()) {
            result.failure = "the server stopped while the reader ran";
            break;
        }
        // Short waits, so that a cancel is seen soon.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) {
            result.failure = "cannot wait for the reader: " + std::string(::strerror(errno));
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string& sink = i == 0 ? result.out : result.err;
                const size_t room = i == 0 ? limits.maxOutputBytes : kMaxErrorBytes;
                if (sink.size() + static_cast<size_t>(n) > room) {
                    if (i == 0) {
                        result.failure = "the reader's result is larger than " +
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
    return result;
}

// How the reader ended, as the dump's status: "" when it gave a backtrace.
std::string Verdict(int status, ReaderOutput& output, const SandboxLimits& limits,
                    const std::string& corePath)
{
    if (WIFSIGNALED(status)) {
        return DeathReason(WTERMSIG(status), limits);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = FirstLine(output.err, corePath);
        return why.empty() ? "the reader ended with status " + std::to_string(WEXITSTATUS(status))
                           : why;
    }
    rapidjson::Document document;
    document.Parse(output.out.c_str(), output.out.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("threads") ||
        !document["threads"].IsArray()) {
        return "the reader's result is not a backtrace";
    }
    return "";
}

}  // namespace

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

    std::string why;
    const Descriptor core(OpenRegularFile(request.corePath, why));
    if (core.get() < 0) {
        return finish("cannot open the dump: " + why);
    }
    std::vector<std::string> arguments = ReaderArguments(request);
    std::vector<std::string> environment = ReaderEnvironment();
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    Pipe out;
    Pipe err;
    if (!out.ok() || !err.ok()) {
        return finish("cannot make a pipe: " + std::string(::strerror(errno)));
    }
    ChildPlan plan;
    plan.core = core.get();
    plan.out = &out;
    plan.err = &err;
    plan.limits = &limits;
    plan.identity = &request.identity;
    plan.server = ::getpid();
    plan.root = ::geteuid() == 0;
    plan.keepNetwork = std::getenv("DEBUGINFOD_URLS") != nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return finish("cannot start the reader: " + std::string(::strerror(errno)));
    }
    if (pid == 0) {
        plan.argv = argv.data();
        plan.envp = envp.data();
        StartChild(plan);
    }
    ::setpgid(pid, pid);  // either side may win the race; both ask for the same
    out.CloseWrite();
    err.CloseWrite();

    ReaderOutput output = Collect(out, err, request, limits, started);
    if (!output.failure.empty()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!output.failure.empty()) {
        return finish(output.failure);
    }
    const std::string failure = Verdict(status, output, limits, request.corePath);
    if (!failure.empty()) {
        return finish(failure);
    }
    while (!output.out.empty() && (output.out.back() == '\n' || output.out.back() == ' ')) {
        output.out.pop_back();
    }
    result.ok = true;
    result.json = std::move(output.out);
    return finish("");
}

std::string SandboxShortcomings(const ReaderIdentity& identity)
{
    std::vector<std::string> missing;
    std::string why;
    if (!ReaderConfinementAvailable(why)) {
        missing.push_back(why +
                          ", so the reader's file view is limited by its user's rights alone");
    }
    if (!identity.change && ::geteuid() != 0) {
        missing.push_back("the reader runs as the server's own user");
    }
    // The reader has no home: the client's default cache is out of its reach.
    if (std::getenv("DEBUGINFOD_URLS") != nullptr &&
        std::getenv("DEBUGINFOD_CACHE_PATH") == nullptr) {
        missing.push_back(
            "DEBUGINFOD_URLS without DEBUGINFOD_CACHE_PATH: the reader cannot keep "
            "what it fetches, so it fetches nothing");
    }
    std::string line;
    for (const std::string& part : missing) {
        line += (line.empty() ? "" : "; ") + part;
    }
    return line;
}

}  // namespace analysis
