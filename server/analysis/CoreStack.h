#pragma once

// Every thread's backtrace of an ELF core file, symbolised where debug information is found.

#include <cstdint>
#include <string>
#include <vector>

namespace analysis {

// The backtraces of an ELF core file: the process, the signal, each thread
// with its frames, symbolised where debug information is found.

// The lines of source around a frame's line, as the file holds them (cut,
// made valid UTF-8): text to show, never to run or render.
struct SourceContext {
    int firstLine = 0;  // the number of lines[0]; 0: none
    std::vector<std::string> lines;
    std::string origin;  // "sources" (an operator's directory) or "debuginfod"
};

struct StackFrame {
    uint64_t pc = 0;
    std::string module;  // the mapped file's path, empty when no module covers pc
    bool hasOffset = false;
    uint64_t offset = 0;      // pc less the module's load address
    std::string function;     // demangled, empty when unknown
    std::string file;         // source file, empty when unknown
    int line = 0;             // 0 when unknown
    std::string compDir;      // what a relative file is relative to, when known
    std::string buildId;      // the module's, in hex; empty when it has none
    bool symbolised = false;  // its module's symbols were found
    SourceContext context;
};

struct StackThread {
    int32_t tid = 0;
    std::string name;  // empty when unknown
    std::vector<StackFrame> frames;
    std::string unwindError;   // why the walk stopped early, if it did
    size_t framesOmitted = 0;  // frames read but not kept
};

struct CoreStack {
    int32_t signal = 0;      // 0 for a dump of a live process
    std::string program;     // the process name from the notes
    std::string arguments;   // its command line as the notes keep it (80 bytes)
    std::string executable;  // the main module's path, when known
    bool hasFaultAddress = false;
    uint64_t faultAddress = 0;
    int crashingThread = -1;  // index into threads; -1 without a signal
    std::vector<StackThread> threads;
    size_t threadsOmitted = 0;  // threads read but not kept
};

struct StackOptions {
    std::string executable;              // the program's file, instead of the core's path
    std::vector<std::string> debugDirs;  // searched by build ID and by name
    int coreFd = -1;                     // the core, already open; path then only names it
};

// Bounds against dumps that claim endless stacks.
constexpr size_t kMaxStackThreads = 1024;
constexpr size_t kMaxStackFrames = 256;

// Reads the core at path (a regular file, not through a final link). False with error when it is
// not a readable ELF core; a core whose threads cannot be unwound still gives what its notes hold,
// with each thread's unwindError.
bool ReadCoreStack(const std::string& path, const StackOptions& options, CoreStack& stack,
                   std::string& error);

// "SIGSEGV" for 11; empty for numbers without a name.
std::string SignalName(int32_t signal);

}  // namespace analysis
