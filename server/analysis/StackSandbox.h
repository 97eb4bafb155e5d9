#pragma once

// A core read in a limited child process, so that a hostile dump costs only that child.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ReaderIdentity.h"

namespace analysis {

// Reads a core in a child process (`vexil-report stack --json`), so that a
// hostile dump that hangs or crashes the reader costs that child only: it
// runs with an address-space, CPU and descriptor limit and a lowered
// priority, as an unprivileged user without capabilities (the bounding set
// too), with an empty environment (but the debuginfod variables), in a
// network namespace of its own where the kernel allows, in a process group
// of its own that ends with the server, and is killed at its deadline. The
// core is its standard input: it opens no path of the server's, and its
// own confinement limits the files it may open.

struct SandboxLimits {
    std::chrono::milliseconds deadline{30000};
    uint64_t addressSpaceBytes = uint64_t{4} << 30;  // 0: no limit
    uint32_t cpuSeconds = 30;                        // 0: no limit
    int niceness = 10;                               // added to the server's
    size_t maxOutputBytes = 1u << 20;                // the reader bounds its result far below
};

struct SandboxRequest {
    std::string program;  // vexil-report; a server names itself as /proc/self/exe
    std::string corePath;
    std::vector<std::string> debugDirs;
    std::vector<std::string> sourceDirs;  // for the lines around the frames
    ReaderIdentity identity;              // whom the reader runs as
    // Set by another thread: the reader is stopped at once.
    const std::atomic<bool>* cancel = nullptr;
};

struct SandboxResult {
    bool ok = false;
    std::string json;    // the reader's result, a JSON object, when ok
    std::string reason;  // one line, when not ok
    std::chrono::milliseconds elapsed{0};
};

// The reader a server runs: vexil-core-reader beside the running program (a
// build tree) or in ../libexec/vexil-report (an installation), which starts
// without the server's libraries; else the running program itself.
std::string ReaderProgram();

SandboxResult RunStackSandboxed(const SandboxRequest& request, const SandboxLimits& limits);

// False in sanitizer builds, whose shadow memory needs terabytes of address
// space: there the reader runs without the address-space limit.
bool AddressSpaceLimitApplies();

// What the reader's sandbox cannot do on this machine, one line for the
// server's start ("" when it does all); asked once.
std::string SandboxShortcomings(const ReaderIdentity& identity);

}  // namespace analysis
