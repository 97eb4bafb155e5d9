// Processing time of a core dump as the server does it: a real core of a
// process with symbols and debug information (about 50 MiB by default),
// read by `vexil-report stack --json` in the sandboxed child, and by the
// reader in this process for comparison. Prints a Markdown table.
//
//   vexil_core_stack_bench [HEAP_MIB] [RUNS]
#include <sys/stat.h>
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

Figures Summarise(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    // The target keeps about twice its heap figure in the dump.
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 49;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    ::unsetenv("DEBUGINFOD_URLS");  // the machine's servers are not measured here

    char pattern[] = "/tmp/vexil-core-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string content = bench::MakeCoreDump(mib << 20, dir);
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
    request.program = VEXIL_REPORT_BIN;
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
        "| sandboxed child (`vexil-report stack --json`), as the server runs it | %.3f s | "
        "%.3f s | %.3f s |\n",
        child.min, child.median, child.max);
    std::printf("| in this process (`ReadCoreStack`) | %.3f s | %.3f s | %.3f s |\n", own.min,
                own.median, own.max);
    return child.median < 2.0 ? 0 : 2;
}
