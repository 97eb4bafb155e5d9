#pragma once

// The process, threads, signal and mappings an ELF core file's notes describe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace analysis {

// What the notes of an x86-64 Linux core file say about the process: its
// name and arguments (NT_PRPSINFO), its threads and the signal that ended it
// (NT_PRSTATUS, NT_SIGINFO), and where the program is mapped (NT_AUXV). The note bytes come from an
// agent's dump and are hostile: every size is checked against what is left, and the walk stops at
// the first note that does not fit.

struct CoreThreadNote {
    int32_t tid = 0;
    int32_t signal = 0;  // pr_cursig
};

// A file mapped into the process (NT_FILE): its addresses and its path as
// the process saw it.
struct CoreMappedFile {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string path;
};

struct CoreNotes {
    bool hasProcess = false;  // an NT_PRPSINFO was read
    int32_t pid = 0;
    std::string program;    // pr_fname, at most 16 bytes
    std::string arguments;  // pr_psargs, at most 80 bytes, blanks joining
    int32_t signal = 0;     // si_signo of NT_SIGINFO, 0 without one
    bool hasFaultAddress = false;
    uint64_t faultAddress = 0;  // si_addr for the signals that carry one
    bool hasEntry = false;
    uint64_t entry = 0;  // AT_ENTRY of NT_AUXV: an address in the program's own file
    std::vector<CoreThreadNote> threads;  // in note order
    std::vector<CoreMappedFile> files;    // by start address
    size_t notesSeen = 0;
};

// Caps against a note segment that claims more than any real process has.
constexpr size_t kMaxCoreNotes = 1u << 16;
constexpr size_t kMaxCoreThreads = 4096;
constexpr size_t kMaxCoreFiles = 65536;
constexpr size_t kMaxCorePath = 4096;

// Reads one PT_NOTE segment's bytes (little-endian, 4-byte aligned entries)
// into notes; may be called once per segment. False when the segment ends in
// the middle of a note or holds more than kMaxCoreNotes; what was read before
// stays in notes.
bool ReadCoreNotes(const unsigned char* data, size_t size, CoreNotes& notes);

// The index into notes.threads of the thread that took the signal: the first
// with a non-zero pr_cursig, else 0. -1 without threads.
int CrashingThreadIndex(const CoreNotes& notes);

// The path of the mapped file that holds address, or empty.
std::string MappedFileAt(const CoreNotes& notes, uint64_t address);

// The signal that ended the process: NT_SIGINFO's, else the crashing
// thread's pr_cursig; 0 for a dump of a running process (which gdb's gcore
// marks with SIGSTOP).
int32_t CoreSignal(const CoreNotes& notes);

}  // namespace analysis
