/*
 * Walks the note records of a Linux x86-64 core dump and gathers from them the process, its
 * threads, the signal, the entry point and the mapped files. ReadCoreNotes checks the bounds of a
 * record and hands its descriptor to the reader for its type, which leaves the notes as they were
 * when the descriptor is too short. The results accumulate in the CoreNotes the caller passes in.
 * MappedFileAt, CoreSignal and CrashingThreadIndex answer from it afterwards, and MappedFileAt
 * depends on the order ReadFiles sorts the mappings into.
 */
#include "CoreNotes.h"

#include <algorithm>
#include <cstring>

namespace analysis {

namespace {

// Note types of Linux cores (elf.h), kept here so the reader needs no
// system header for its layouts.
constexpr uint32_t kNtPrstatus = 1;
constexpr uint32_t kNtPrpsinfo = 3;
constexpr uint32_t kNtAuxv = 6;
constexpr uint64_t kAtEntry = 9;
constexpr uint32_t kNtSiginfo = 0x53494749;
constexpr uint32_t kNtFile = 0x46494c45;

// x86-64 layouts: struct elf_prstatus, struct elf_prpsinfo, siginfo_t.
constexpr size_t kPrstatusCursig = 12;
constexpr size_t kPrstatusPid = 32;
// The registers after the pid are not read, so 36 bytes are enough.
constexpr size_t kPrstatusMinSize = kPrstatusPid + 4;
constexpr size_t kPrpsinfoPid = 24;
constexpr size_t kPrpsinfoFname = 40;
constexpr size_t kPrpsinfoFnameSize = 16;
constexpr size_t kPrpsinfoPsargs = 56;
constexpr size_t kPrpsinfoPsargsSize = 80;
constexpr size_t kPrpsinfoSize = kPrpsinfoPsargs + kPrpsinfoPsargsSize;
constexpr size_t kSiginfoSigno = 0;
constexpr size_t kSiginfoAddr = 16;
constexpr size_t kSiginfoMinSize = kSiginfoAddr + 8;

// Builds the value byte by byte, least significant first, so p needs no alignment; the caller
// guarantees four readable bytes.
uint32_t Read32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Copies the bits instead of converting the value, so FF FF FF FF becomes -1.
int32_t ReadInt32(const unsigned char* p)
{
    const uint32_t value = Read32(p);
    int32_t result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

int16_t ReadInt16(const unsigned char* p)
{
    const uint16_t value = static_cast<uint16_t>(p[0] | p[1] << 8);
    int16_t result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

uint64_t Read64(const unsigned char* p)
{
    return static_cast<uint64_t>(Read32(p)) | static_cast<uint64_t>(Read32(p + 4)) << 32;
}

// A fixed-size C string field: up to its first NUL, never past its size.
std::string FixedString(const unsigned char* p, size_t size)
{
    // A name that fills its field has no NUL: 16 such bytes give a 16-character string.
    const void* nul = std::memchr(p, 0, size);
    const size_t length =
        nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : size;
    return std::string(reinterpret_cast<const char*>(p), length);
}

size_t Align4(size_t n)
{
    // Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
    return (n + 3) & ~static_cast<size_t>(3);
}

bool SignalCarriesAddress(int32_t signal)
{
    // SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV
    return signal == 4 || signal == 5 || signal == 7 || signal == 8 || signal == 11;
}

void ReadPrpsinfo(const unsigned char* desc, size_t size, CoreNotes& notes)
{
    // The first complete note wins; later ones change nothing.
    if (size < kPrpsinfoSize || notes.hasProcess) {
        return;
    }
    notes.hasProcess = true;
    notes.pid = ReadInt32(desc + kPrpsinfoPid);
    notes.program = FixedString(desc + kPrpsinfoFname, kPrpsinfoFnameSize);
    std::string arguments = FixedString(desc + kPrpsinfoPsargs, kPrpsinfoPsargsSize);
    // The kernel pads psargs with blanks where the command line ended early.
    while (!arguments.empty() && arguments.back() == ' ') {
        arguments.pop_back();
    }
    notes.arguments = std::move(arguments);
}

void ReadPrstatus(const unsigned char* desc, size_t size, CoreNotes& notes)
{
    // Threads beyond the limit are dropped without failing the walk. The others keep their order
    // in the dump, which CrashingThreadIndex relies on.
    if (size < kPrstatusMinSize || notes.threads.size() >= kMaxCoreThreads) {
        return;
    }
    CoreThreadNote thread;
    thread.tid = ReadInt32(desc + kPrstatusPid);
    thread.signal = ReadInt16(desc + kPrstatusCursig);
    notes.threads.push_back(thread);
}

void ReadSiginfo(const unsigned char* desc, size_t size, CoreNotes& notes)
{
    // Zero means no signal is known yet, so a note carrying signal 0 does not keep a later one
    // from being used.
    if (size < kSiginfoMinSize || notes.signal != 0) {
        return;
    }
    notes.signal = ReadInt32(desc + kSiginfoSigno);
    // For other signals these bytes can hold something else, such as the sender's pid, so no
    // address is recorded.
    if (SignalCarriesAddress(notes.signal)) {
        notes.hasFaultAddress = true;
        notes.faultAddress = Read64(desc + kSiginfoAddr);
    }
}

void ReadAuxv(const unsigned char* desc, size_t size, CoreNotes& notes)
{
    // Entries are 16-byte pairs of type and value. at never exceeds size, so the subtraction
    // cannot wrap; with 40 bytes, two pairs are read and the last 8 bytes ignored.
    for (size_t at = 0; size - at >= 16 && !notes.hasEntry; at += 16) {
        if (Read64(desc + at) == kAtEntry) {
            notes.hasEntry = true;
            notes.entry = Read64(desc + at + 8);
        }
    }
}

// count, page size, count (start, end, offset) triples, count NUL-ended
// paths; every count and path checked against the descriptor's size.
void ReadFiles(const unsigned char* desc, size_t size, CoreNotes& notes)
{
    if (size < 16 || !notes.files.empty()) {
        return;
    }
    const uint64_t count = Read64(desc);
    // Dividing avoids a product that could overflow: 100 bytes leave 84 after the header, room for
    // at most 3 triples. This also bounds the reserve below.
    if (count == 0 || count > kMaxCoreFiles || count > (size - 16) / 24) {
        return;
    }
    const size_t tableEnd = 16 + static_cast<size_t>(count) * 24;
    size_t at = tableEnd;
    std::vector<CoreMappedFile> files;
    files.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* entry = desc + 16 + i * 24;
        // at equals size once the names have run out, which counts as a missing name.
        const void* nul = at < size ? std::memchr(desc + at, 0, size - at) : nullptr;
        if (nul == nullptr) {
            return;  // names cut short: none are trusted
        }
        const size_t length =
            static_cast<size_t>(static_cast<const unsigned char*>(nul) - (desc + at));
        CoreMappedFile file;
        file.start = Read64(entry);
        file.end = Read64(entry + 8);
        file.path.assign(reinterpret_cast<const char*>(desc + at), std::min(length, kMaxCorePath));
        // Advances by the full length even if the stored path was shortened, and for dropped
        // ranges too, so that path i stays paired with triple i.
        at += length + 1;
        if (file.end > file.start) {
            files.push_back(std::move(file));
        }
    }
    std::sort(files.begin(), files.end(),
              [](const CoreMappedFile& a, const CoreMappedFile& b) { return a.start < b.start; });
    // Assigned only after every name was found, so a damaged note leaves the list empty and a
    // later one can still fill it.
    notes.files = std::move(files);
}

}  // namespace

// False means a truncated record or too many notes; whatever was read before that stays in notes.
// Empty input gives true.
bool ReadCoreNotes(const unsigned char* data, size_t size, CoreNotes& notes)
{
    constexpr size_t kHeader = 12;
    size_t at = 0;
    while (at < size) {
        if (notes.notesSeen >= kMaxCoreNotes || size - at < kHeader) {
            return false;
        }
        const size_t nameSize = Read32(data + at);
        const size_t descSize = Read32(data + at + 4);
        const uint32_t type = Read32(data + at + 8);
        at += kHeader;
        // Sizes are 32-bit and size_t 64-bit: the sums cannot wrap.
        if (Align4(nameSize) > size - at) {
            return false;
        }
        const unsigned char* name = data + at;
        at += Align4(nameSize);
        if (descSize > size - at) {
            return false;
        }
        const unsigned char* desc = data + at;
        // The last note may lack its padding: a 5-byte descriptor with 6 bytes left would advance
        // by 8, so at stops at the end instead.
        at += Align4(descSize) > size - at ? size - at : Align4(descSize);
        ++notes.notesSeen;

        // The name size counts the terminating NUL, which the comparison covers too. Notes of
        // other owners may reuse the same type numbers.
        const bool isCore = nameSize == 5 && std::memcmp(name, "CORE", 5) == 0;
        if (!isCore) {
            continue;
        }
        switch (type) {
            case kNtPrpsinfo:
                ReadPrpsinfo(desc, descSize, notes);
                break;
            case kNtPrstatus:
                ReadPrstatus(desc, descSize, notes);
                break;
            case kNtSiginfo:
                ReadSiginfo(desc, descSize, notes);
                break;
            case kNtAuxv:
                ReadAuxv(desc, descSize, notes);
                break;
            case kNtFile:
                ReadFiles(desc, descSize, notes);
                break;
            default:
                break;
        }
    }
    return true;
}

std::string MappedFileAt(const CoreNotes& notes, uint64_t address)
{
    // The last mapping that starts at or before address.
    const auto after = std::upper_bound(
        notes.files.begin(), notes.files.end(), address,
        [](uint64_t value, const CoreMappedFile& file) { return value < file.start; });
    if (after == notes.files.begin()) {
        return "";
    }
    const CoreMappedFile& file = *(after - 1);
    // The end is exclusive: with a mapping from 0x1000 to 0x3000, address 0x2fff finds its path
    // and 0x3000, if no other mapping starts there, gives an empty string.
    return address < file.end ? file.path : std::string();
}

int32_t CoreSignal(const CoreNotes& notes)
{
    // The siginfo signal takes precedence; a thread's own signal is used only when there is none.
    int32_t signal = notes.signal;
    if (signal == 0) {
        const int index = CrashingThreadIndex(notes);
        signal = index < 0 ? 0 : notes.threads[static_cast<size_t>(index)].signal;
    }
    // SIGSTOP never dumps a core: it is the stop of the debugger that took a
    // dump of a running process.
    constexpr int32_t kSigstop = 19;
    return signal == kSigstop ? 0 : signal;
}

int CrashingThreadIndex(const CoreNotes& notes)
{
    if (notes.threads.empty()) {
        return -1;
    }
    for (size_t i = 0; i < notes.threads.size(); ++i) {
        if (notes.threads[i].signal != 0) {
            return static_cast<int>(i);
        }
    }
    // With no signal on any thread the first one is taken, as Linux writes the dumping thread
    // first.
    return 0;
}

}  // namespace analysis
