// Processing time of a core dump as the server does it: a real core of a
// process with symbols and debug information (about 50 MiB by default, five
// threads), read by the reader in the sandboxed child, by the reader in this
// process, and, side by side in the same run, by the programs as commands:
// `vexil-core-reader stack` and `vexil-report stack` against `eu-stack -m -s`
// on the same core (all opening the modules the core names, as eu-stack
// does), with the ratio of the medians. Prints Markdown tables.
//
//   vexil_core_stack_bench [HEAP_MIB] [RUNS] [THREADS]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreDump.h"
#include "CoreStack.h"
#include "StackSandbox.h"

namespace {

struct Figures {
    double min = 0;
    double median = 0;
    double max = 0;
};

// Sorts its own copy, so the caller's values keep their order. Needs at least one value. For an
// even count the median is the upper of the two middle values: with 10 runs, index 5, the sixth
// smallest.
Figures Summarise(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

// The steady clock does not jump when the system time is set, so a difference cannot turn
// negative.
double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of a command, its output thrown away: the wall time and the
// processor time (user and system) of the child, in seconds; false when it
// could not run or failed.
bool RunOnce(const std::vector<std::string>& argv, double& wall, double& cpu)
{
    std::vector<char*> pointers;
    std::vector<std::string> copy = argv;
    for (std::string& arg : copy) {
        pointers.push_back(&arg[0]);
    }
    pointers.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    wall = Since(start);
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct CommandFigures {
    CommandFigures(std::string label, std::vector<std::string> command)
        : name(std::move(label)), argv(std::move(command))
    {
    }
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> wall;
    std::vector<double> cpu;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // The target keeps about twice its heap figure in the dump, and each
    // further thread's stack: 15 MiB and five threads make about 50 MiB.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 5;
    ::unsetenv("DEBUGINFOD_URLS");  // the machine's servers are not measured here

    char pattern[] = "/tmp/vexil-core-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string content = bench::MakeCoreDump(mib << 20, dir, false, threads);
    const std::string core = dir + "/core";
    struct stat info {};
    if (content.empty() || !(std::ofstream(core, std::ios::binary) << content) ||
        ::stat(core.c_str(), &info) != 0) {
        std::filesystem::remove_all(dir);
        return 1;
    }

    analysis::CoreStack stack;
    std::string error;
    std::vector<double> inProcess;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!analysis::ReadCoreStack(core, {}, stack, error)) {
            std::fprintf(stderr, "cannot read the core: %s\n", error.c_str());
            std::filesystem::remove_all(dir);
            return 1;
        }
        inProcess.push_back(Since(start));
    }
    size_t frames = 0;
    size_t named = 0;
    size_t withLine = 0;
    for (const analysis::StackThread& thread : stack.threads) {
        for (const analysis::StackFrame& frame : thread.frames) {
            ++frames;
            named += frame.function.empty() ? 0 : 1;
            withLine += frame.line > 0 ? 1 : 0;
        }
    }

    analysis::SandboxRequest request;
    request.program = VEXIL_CORE_READER_BIN;  // what a server runs
    request.corePath = core;
    std::vector<double> sandboxed;
    size_t resultBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const analysis::SandboxResult result =
            analysis::RunStackSandboxed(request, analysis::SandboxLimits{});
        sandboxed.push_back(Since(start));
        if (!result.ok) {
            std::fprintf(stderr, "the sandboxed reader failed: %s\n", result.reason.c_str());
            std::filesystem::remove_all(dir);
            return 1;
        }
        resultBytes = result.json.size();
    }
    // The commands in turns, so that a change of the machine's load falls on
    // all of them alike.
    std::vector<CommandFigures> commands = {
        {"`vexil-core-reader stack --open-mapped-files`",
         {VEXIL_CORE_READER_BIN, "stack", "--open-mapped-files", core}},
        {"`vexil-report stack --open-mapped-files`",
         {VEXIL_REPORT_BIN, "stack", "--open-mapped-files", core}},
        {"`eu-stack -m -s`", {"eu-stack", "-m", "-s", "--core", core}},
    };
    for (int i = 0; i < runs; ++i) {
        for (CommandFigures& command : commands) {
            double wall = 0;
            double cpu = 0;
            if (!RunOnce(command.argv, wall, cpu)) {
                command.failed = true;
                continue;
            }
            command.wall.push_back(wall);
            command.cpu.push_back(cpu);
        }
    }
    std::filesystem::remove_all(dir);

    const Figures child = Summarise(sandboxed);
    const Figures own = Summarise(inProcess);
    std::printf(
        "core: %.1f MiB, %zu threads, %zu frames (%zu named, %zu with a source line), "
        "result %zu bytes of JSON; %d runs each\n\n",
        static_cast<double>(info.st_size) / (1 << 20), stack.threads.size(), frames, named,
        withLine, resultBytes, runs);
    std::printf("| reader | min | median | max |\n|---|---|---|---|\n");
    std::printf(
        "| sandboxed child (`vexil-core-reader stack --json`), as the server runs it | %.3f s | "
        "%.3f s | %.3f s |\n",
        child.min, child.median, child.max);
    std::printf("| in this process (`ReadCoreStack`) | %.3f s | %.3f s | %.3f s |\n", own.min,
                own.median, own.max);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\n%ld CPUs online, load average %.2f %.2f %.2f after the runs\n\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    std::printf(
        "| command | wall median | processor median | wall ratio to eu-stack | "
        "processor ratio |\n|---|---|---|---|---|\n");
    const CommandFigures& reference = commands.back();
    const bool haveReference = !reference.failed && !reference.wall.empty();
    const double referenceWall = haveReference ? Summarise(reference.wall).median : 0;
    const double referenceCpu = haveReference ? Summarise(reference.cpu).median : 0;
    for (const CommandFigures& command : commands) {
        if (command.failed || command.wall.empty()) {
            std::printf("| %s | did not run | | | |\n", command.name.c_str());
            continue;
        }
        const double wall = Summarise(command.wall).median;
        const double cpu = Summarise(command.cpu).median;
        if (haveReference) {
            std::printf("| %s | %.1f ms | %.1f ms | %.2f | %.2f |\n", command.name.c_str(),
                        wall * 1000, cpu * 1000, wall / referenceWall, cpu / referenceCpu);
        } else {
            std::printf("| %s | %.1f ms | %.1f ms | | |\n", command.name.c_str(), wall * 1000,
                        cpu * 1000);
        }
    }
    return child.median < 2.0 ? 0 : 2;
}
