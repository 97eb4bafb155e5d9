/*
 * Turns an x86-64 core file into named backtraces. ReadCoreStack opens and checks the file, takes
 * the signal, program and mappings from its notes, then has libdwfl report the modules and unwind
 * the threads. Control comes back through callbacks: OnThread and OnFrame fill the CoreStack
 * through a shared WalkState, while FindElf and FindDebuginfo search for files through the
 * thread-local t_lookup. That pointer must therefore be set before modules are reported and stay
 * set until the walk ends. When unwinding yields no threads, those in the notes are listed
 * instead.
 */
#include "CoreStack.h"

#include <cxxabi.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreNotes.h"
#include "DebuginfodLookup.h"
#include "ReaderFiles.h"

namespace analysis {

namespace {

// A note segment larger than this is not a process's notes.
constexpr uint64_t kMaxNoteSegment = 64u * 1024 * 1024;

// Owns one descriptor. Copying is deleted so that it is closed once; a negative value may be held
// and is not closed.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};
struct DwflCloser {
    void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
using ElfPtr = std::unique_ptr<Elf, ElfCloser>;
using DwflPtr = std::unique_ptr<Dwfl, DwflCloser>;

std::string DwflError()
{
    // -1 asks for the last error libdwfl recorded, so call this before another libdwfl call can
    // replace it.
    const char* message = dwfl_errmsg(-1);
    return message ? message : "unknown libdwfl error";
}

std::string Demangle(const char* name)
{
    int status = 0;
    // The demangler returns a malloc'd buffer, copied and freed below. A name it rejects comes
    // back unchanged: "_Z3foov" becomes "foo()", "main" stays "main".
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) {
        return name;
    }
    std::string result = demangled;
    std::free(demangled);
    return result;
}

// What the find callbacks need besides the module: the operator's
// directories for files named after the module.
struct Lookup {
    std::vector<std::string> debugDirs;
    DebuginfodLookup* debuginfod = nullptr;
    std::string debuginfoPath;  // libdwfl's search path; must outlive the Dwfl
    // libdwfl is given the address of this pointer, so the Lookup must stay in place while the
    // Dwfl exists.
    char* debuginfoPathPointer = nullptr;
};

// The directories of the read in progress; libdwfl's callbacks carry no
// pointer of ours.
thread_local const Lookup* t_lookup = nullptr;

// Publishes a Lookup to the callbacks on this thread. The destructor sets null and does not
// restore an earlier value, so scopes must not nest.
class LookupScope {
public:
    explicit LookupScope(const Lookup& lookup) { t_lookup = &lookup; }
    ~LookupScope() { t_lookup = nullptr; }
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;
};

std::string BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// True when the file at fd carries the module's build ID.
bool SameBuildId(Dwfl_Module* module, int fd)
{
    const unsigned char* wanted = nullptr;
    GElf_Addr vaddr = 0;
    const int wantedSize = dwfl_module_build_id(module, &wanted, &vaddr);
    // A module without a build ID matches no file, since nothing could confirm a file found by
    // name.
    if (wantedSize <= 0) {
        return false;
    }
    ElfPtr elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
    if (!elf) {
        return false;
    }
    const void* found = nullptr;
    const ssize_t foundSize = dwelf_elf_gnu_build_id(elf.get(), &found);
    // The sizes are compared first, so memcmp reads no further than either ID.
    return foundSize == wantedSize &&
           std::memcmp(found, wanted, static_cast<size_t>(wantedSize)) == 0;
}

// An operator's directory of debug files as a flat folder: "name.debug",
// the debug link's name, or the unstripped file itself, accepted only with
// the module's build ID.
int OpenByName(Dwfl_Module* module, const Lookup& lookup, const std::vector<std::string>& names,
               char** foundName)
{
    // Directories form the outer loop, so a match in an earlier directory wins over a
    // better-placed name in a later one.
    for (const std::string& dir : lookup.debugDirs) {
        for (const std::string& name : names) {
            // The debug link's name reaches this point without passing through BaseName, so it is
            // checked before it is joined to dir.
            if (!IsPlainFileName(name)) {
                continue;
            }
            const std::string path = dir + "/" + name;
            std::string why;
            const int fd = OpenRegularFile(path, why);
            if (fd < 0) {
                continue;
            }
            // On a match the open descriptor and the malloc'd name both pass to libdwfl, so
            // neither is released here.
            if (SameBuildId(module, fd)) {
                *foundName = ::strdup(path.c_str());
                return fd;
            }
            ::close(fd);
        }
    }
    return -1;
}

// Finds the module's program file for libdwfl. The order is libdwfl's own build ID search, the
// operator's directories, debuginfod, and then a debug file from the same two places as a
// substitute. Local directories come before each network query.
int FindElf(Dwfl_Module* module, void** userdata, const char* moduleName, Dwarf_Addr base,
            char** fileName, Elf** elf)
{
    const int fd = dwfl_build_id_find_elf(module, userdata, moduleName, base, fileName, elf);
    // libdwfl's search may deliver an Elf handle without a descriptor, so -1 alone does not mean
    // that nothing was found.
    if (fd >= 0 || *elf != nullptr) {
        return fd;
    }
    const Lookup* lookup = t_lookup;
    if (lookup == nullptr || moduleName == nullptr) {
        return -1;
    }
    const std::string plainName = BaseName(moduleName);
    const int named = OpenByName(module, *lookup, {plainName}, fileName);
    if (named >= 0) {
        return named;
    }
    const int fetched =
        lookup->debuginfod == nullptr ? -1 : lookup->debuginfod->Find(module, true, fileName);
    if (fetched >= 0) {
        return fetched;
    }
    // No program file where the operator keeps them: its debug file has the
    // same layout and the symbols, enough to name the frames.
    const int debugFile = OpenByName(module, *lookup, {plainName + ".debug"}, fileName);
    if (debugFile >= 0 || lookup->debuginfod == nullptr) {
        return debugFile;
    }
    return lookup->debuginfod->Find(module, false, fileName);
}

// Finds separate debug information, starting with libdwfl's standard search along debuginfoPath.
// After that the operator's directories are tried by debug link name, "name.debug" and the plain
// name, and debuginfod comes last.
int FindDebuginfo(Dwfl_Module* module, void** userdata, const char* moduleName, Dwarf_Addr base,
                  const char* fileName, const char* debuglink, GElf_Word crc, char** debugName)
{
    const int fd = dwfl_standard_find_debuginfo(module, userdata, moduleName, base, fileName,
                                                debuglink, crc, debugName);
    if (fd >= 0) {
        return fd;
    }
    const Lookup* lookup = t_lookup;
    if (lookup == nullptr || moduleName == nullptr) {
        return -1;
    }
    const std::string base_name = BaseName(moduleName);
    const int named = OpenByName(
        module, *lookup,
        {debuglink ? std::string(debuglink) : std::string(), base_name + ".debug", base_name},
        debugName);
    if (named >= 0 || lookup->debuginfod == nullptr) {
        return named;
    }
    return lookup->debuginfod->Find(module, false, debugName);
}

// Fails only when the program headers cannot be counted. Unusable note segments are skipped, so
// success may leave notes empty.
bool ReadNotes(Elf* core, CoreNotes& notes, std::string& error)
{
    size_t count = 0;
    if (elf_getphdrnum(core, &count) != 0) {
        error = "the core has no readable program headers";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(core, static_cast<int>(i), &header) == nullptr ||
            header.p_type != PT_NOTE) {
            continue;
        }
        if (header.p_filesz == 0 || header.p_filesz > kMaxNoteSegment) {
            continue;
        }
        // The chunk belongs to the Elf handle and is not freed here. ELF_T_BYTE asks for the bytes
        // without conversion, as ReadCoreNotes decodes them itself.
        Elf_Data* data = elf_getdata_rawchunk(core, static_cast<int64_t>(header.p_offset),
                                              header.p_filesz, ELF_T_BYTE);
        if (data == nullptr || data->d_buf == nullptr) {
            continue;
        }
        // A segment cut short still gives the notes before the cut.
        ReadCoreNotes(static_cast<const unsigned char*>(data->d_buf), data->d_size, notes);
    }
    return true;
}

std::string ModuleBuildId(Dwfl_Module* module)
{
    const unsigned char* id = nullptr;
    GElf_Addr vaddr = 0;
    const int size = dwfl_module_build_id(module, &id, &vaddr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high half first: 0x3f becomes "3f". A missing ID has a size of 0
    // or less, which skips the loop and leaves the text empty.
    for (int i = 0; i < size && i < 64; ++i) {
        hex += digits[id[i] >> 4];
        hex += digits[id[i] & 15];
    }
    return hex;
}

// Fills in what can be found for one pc. With no module covering the address, only pc is set; a
// module without symbols or lines still gives its path, offset and build ID.
StackFrame Symbolise(Dwfl* dwfl, const CoreNotes& notes, Dwarf_Addr pc, bool isActivation)
{
    StackFrame frame;
    frame.pc = pc;
    // A return address points after the call; the call itself is one before.
    const Dwarf_Addr lookup = isActivation || pc == 0 ? pc : pc - 1;
    // For a return address 0x401236 the lookup uses 0x401235. When the call is a function's last
    // instruction, the address after it may already belong to the next function, which would give
    // the wrong name.
    Dwfl_Module* module = dwfl_addrmodule(dwfl, lookup);
    if (module == nullptr) {
        return frame;
    }
    Dwarf_Addr start = 0;
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The path the process mapped the module from; libdwfl names a library
    // by its soname.
    frame.module = MappedFileAt(notes, start);
    if (frame.module.empty() && name != nullptr) {
        frame.module = name;
    }
    frame.hasOffset = true;
    // The offset is taken from pc, not from lookup: pc 0x7f0000001234 in a module starting at
    // 0x7f0000000000 gives 0x1234.
    frame.offset = pc - start;
    frame.buildId = ModuleBuildId(module);
    GElf_Off symbolOffset = 0;
    GElf_Sym symbol;
    const char* function =
        dwfl_module_addrinfo(module, lookup, &symbolOffset, &symbol, nullptr, nullptr, nullptr);
    if (function != nullptr && *function != '\0') {
        // "memcpy@@GLIBC_2.14": the version says nothing about the fault.
        std::string symbolName = function;
        const size_t at = symbolName.find('@');
        // The at > 0 test keeps a name that begins with '@' from being cut to nothing.
        if (at != std::string::npos && at > 0) {
            symbolName.resize(at);
        }
        frame.function = Demangle(symbolName.c_str());
    }
    Dwfl_Line* line = dwfl_module_getsrc(module, lookup);
    Dwarf_Addr bias = 0;
    // This tells whether the module has DWARF, not whether this frame got a name. A function known
    // only from the symbol table leaves it false.
    frame.symbolised = dwfl_module_getdwarf(module, &bias) != nullptr;
    if (line != nullptr) {
        int lineNumber = 0;
        const char* source = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr);
        if (source != nullptr) {
            frame.file = source;
            frame.line = lineNumber;
            const char* compDir = dwfl_line_comp_dir(line);
            // An absolute source path needs no base, so compDir is set for relative ones only.
            if (source[0] != '/' && compDir != nullptr) {
                frame.compDir = compDir;
            }
        }
    }
    return frame;
}

// Carried through libdwfl's void* argument to both callbacks. All pointers are borrowed from Walk
// and its caller; thread is set anew by OnThread before any frame arrives.
struct WalkState {
    Dwfl* dwfl = nullptr;
    const CoreNotes* notes = nullptr;
    CoreStack* stack = nullptr;
    StackThread* thread = nullptr;
};

int OnFrame(Dwfl_Frame* state, void* arg)
{
    WalkState& walk = *static_cast<WalkState*>(arg);
    Dwarf_Addr pc = 0;
    bool isActivation = false;
    // Aborting ends this thread's walk only; the frames gathered so far are kept beside the error.
    if (!dwfl_frame_pc(state, &pc, &isActivation)) {
        walk.thread->unwindError = DwflError();
        return DWARF_CB_ABORT;
    }
    walk.thread->frames.push_back(Symbolise(walk.dwfl, *walk.notes, pc, isActivation));
    // Tested after the push, so a thread keeps at most kMaxStackFrames frames and an endless stack
    // stops here.
    if (walk.thread->frames.size() >= kMaxStackFrames) {
        walk.thread->unwindError = "more than " + std::to_string(kMaxStackFrames) + " frames";
        return DWARF_CB_ABORT;
    }
    return DWARF_CB_OK;
}

int OnThread(Dwfl_Thread* thread, void* arg)
{
    WalkState& walk = *static_cast<WalkState*>(arg);
    if (walk.stack->threads.size() >= kMaxStackThreads) {
        ++walk.stack->threadsOmitted;  // counted, not unwound
        return DWARF_CB_OK;
    }
    walk.stack->threads.emplace_back();
    // The pointer is into a vector that may move when the next thread is added, so it is renewed
    // for each thread and must not be kept past its own walk.
    walk.thread = &walk.stack->threads.back();
    walk.thread->tid = static_cast<int32_t>(dwfl_thread_tid(thread));
    const int result = dwfl_thread_getframes(thread, OnFrame, &walk);
    // An error already set by OnFrame is more precise and is not overwritten.
    if (result == -1 && walk.thread->unwindError.empty() && walk.thread->frames.empty()) {
        walk.thread->unwindError = DwflError();
    }
    // Returned even when this thread failed to unwind, so that libdwfl goes on to the remaining
    // ones.
    return DWARF_CB_OK;
}

void Walk(Dwfl* dwfl, Elf* core, const CoreNotes& notes, CoreStack& stack)
{
    WalkState walk;
    walk.dwfl = dwfl;
    walk.notes = &notes;
    walk.stack = &stack;
    std::string attachError;
    if (dwfl_core_file_attach(dwfl, core) < 0) {
        attachError = DwflError();
    } else if (dwfl_getthreads(dwfl, OnThread, &walk) != 0 && stack.threads.empty()) {
        attachError = DwflError();
    }
    // Reached with threads missing either because attaching or listing failed or because there
    // were none. Each noted thread then carries the reason as its unwindError, within the same
    // kMaxStackThreads cap.
    if (stack.threads.empty()) {
        // The notes still name the threads when the walk cannot start.
        for (const CoreThreadNote& note : notes.threads) {
            StackThread thread;
            thread.tid = note.tid;
            thread.unwindError = attachError.empty() ? "no frames" : attachError;
            if (stack.threads.size() >= kMaxStackThreads) {
                ++stack.threadsOmitted;
                continue;
            }
            stack.threads.push_back(std::move(thread));
        }
    }
}

// The module that holds the program's entry point is the program itself.
std::string MainModuleName(Dwfl* dwfl, const CoreNotes& notes)
{
    if (!notes.hasEntry) {
        return "";
    }
    // AT_ENTRY is an address in the running process, so it finds the program wherever it was
    // loaded, without relying on module order or names.
    Dwfl_Module* module = dwfl_addrmodule(dwfl, notes.entry);
    if (module == nullptr) {
        return "";
    }
    const char* name =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return name ? name : "";
}

}  // namespace

std::string SignalName(int32_t signal)
{
    if (signal <= 0 || signal >= NSIG) {
        return "";
    }
    // sigabbrev_np leaves out the prefix: 11 gives "SEGV", returned as "SIGSEGV". Signals without
    // an abbreviation, such as real-time ones, give null and so an empty name.
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : std::string();
}

bool ReadCoreStack(const std::string& path, const StackOptions& options, CoreStack& stack,
                   std::string& error)
{
    // Clears a reused CoreStack, so nothing of an earlier read survives, even on failure.
    stack = CoreStack();
    // libelf requires this call before elf_begin, which otherwise fails.
    elf_version(EV_CURRENT);
    std::string why;
    // A descriptor from the caller is duplicated, so closing ours leaves theirs open. If fcntl
    // fails, why stays empty and the message comes from errno.
    ScopedFd fd(options.coreFd >= 0 ? ::fcntl(options.coreFd, F_DUPFD_CLOEXEC, 0)
                                    : OpenRegularFile(path, why));
    if (fd.get() < 0) {
        error = "cannot open " + path + ": " + (why.empty() ? ::strerror(errno) : why);
        return false;
    }
    // A descriptor passed in coreFd has not been through OpenRegularFile, so the file type is
    // tested here for both ways in.
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    ElfPtr core(elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr));
    if (!core || elf_kind(core.get()) != ELF_K_ELF) {
        error = path + " is not an ELF file";
        return false;
    }
    GElf_Ehdr header;
    if (gelf_getehdr(core.get(), &header) == nullptr || header.e_type != ET_CORE) {
        error = path + " is not a core file";
        return false;
    }
    // The class is tested as well because x32 files share the machine number but are 32-bit.
    if (header.e_machine != EM_X86_64 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        error = path + " is not an x86-64 core file";
        return false;
    }

    CoreNotes notes;
    if (!ReadNotes(core.get(), notes, error)) {
        return false;
    }
    stack.signal = CoreSignal(notes);
    stack.program = notes.program;
    stack.arguments = notes.arguments;
    stack.hasFaultAddress = notes.hasFaultAddress;
    stack.faultAddress = notes.faultAddress;

    // Before the Dwfl: libdwfl's own debuginfod client must find no servers.
    DebuginfodLookup debuginfod(std::chrono::seconds(15));
    // lookup, debuginfod and callbacks are declared before dwfl and so destroyed after it. libdwfl
    // keeps pointers to the callbacks and the path, so this order must stay.
    Lookup lookup;
    lookup.debugDirs = options.debugDirs;
    lookup.debuginfod = &debuginfod;
    // Operators' directories first, then the system's; "-" skips the CRC
    // check, the build ID already ties a file to its module.
    lookup.debuginfoPath = "-:.debug";
    // With one directory "/srv/debug" the path becomes "-:.debug:/srv/debug:/usr/lib/debug". The
    // pointer is taken only once the text is complete, since appending may move it.
    for (const std::string& dir : options.debugDirs) {
        lookup.debuginfoPath += ":" + dir;
    }
    lookup.debuginfoPath += ":/usr/lib/debug";
    lookup.debuginfoPathPointer = &lookup.debuginfoPath[0];

    Dwfl_Callbacks callbacks{};
    callbacks.find_elf = FindElf;
    callbacks.find_debuginfo = FindDebuginfo;
    callbacks.debuginfo_path = &lookup.debuginfoPathPointer;
    DwflPtr dwfl(dwfl_begin(&callbacks));
    if (!dwfl) {
        error = "cannot start libdwfl: " + DwflError();
        return false;
    }
    // libdwfl looks for debug files lazily, while frames are being symbolised, so the scope must
    // cover Walk as well as the module report.
    const LookupScope scope(lookup);
    dwfl_report_begin(dwfl.get());
    const int modules = dwfl_core_file_report(
        dwfl.get(), core.get(), options.executable.empty() ? nullptr : options.executable.c_str());
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
    // A failed module report is not fatal: the executable stays empty and Walk still runs.
    if (modules >= 0) {
        stack.executable = MainModuleName(dwfl.get(), notes);
    }
    Walk(dwfl.get(), core.get(), notes, stack);

    // This index is into notes.threads, whose order and length may differ from stack.threads, so
    // the thread is matched by tid. If it was omitted by the cap, crashingThread stays -1.
    const int crashing = CrashingThreadIndex(notes);
    if (crashing >= 0 && stack.signal != 0) {
        const int32_t tid = notes.threads[static_cast<size_t>(crashing)].tid;
        for (size_t i = 0; i < stack.threads.size(); ++i) {
            if (stack.threads[i].tid == tid) {
                stack.crashingThread = static_cast<int>(i);
                break;
            }
        }
    }
    return true;
}

}  // namespace analysis
