/*
 * Checks how the notes of a core dump are parsed, using note segments built byte by byte instead
 * of real cores. Small builders lay out single notes, tests join them into a segment, and Read
 * passes it to the parser. The results are then examined directly or through the lookups for
 * signal, crashing thread and mapped file. Well-formed segments come first, then sizes, counts and
 * names that do not hold together, where the parser has to stop or ignore a note without losing
 * what it read before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreNotes.h"

namespace {

using namespace analysis;

void Put32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        // Writes the lowest byte first whatever the host's byte order, as a little-endian core has
        // it.
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// One note as the kernel lays it out: header, padded name, padded desc.
std::string Note(const std::string& name, uint32_t type, const std::string& desc)
{
    std::string out;
    // The name size counts the terminating NUL, so "CORE" gives 5, but neither size counts the
    // padding.
    Put32(out, static_cast<uint32_t>(name.size() + 1));
    Put32(out, static_cast<uint32_t>(desc.size()));
    Put32(out, type);
    out += name;
    out.push_back('\0');
    // Rounds up to a multiple of 4. Since the header is 12 bytes, padding the whole string is the
    // same as padding the name: for "CORE", 12 + 5 = 17 becomes 20.
    out.resize((out.size() + 3) & ~size_t{3}, '\0');
    out += desc;
    out.resize((out.size() + 3) & ~size_t{3}, '\0');
    return out;
}

std::string Prstatus(int32_t tid, int16_t signal)
{
    // The x86-64 prstatus layout: 336 bytes, with the current signal as a 16-bit value at 12 and
    // the thread id at 32.
    std::string desc(336, '\0');
    std::memcpy(&desc[12], &signal, sizeof signal);
    std::memcpy(&desc[32], &tid, sizeof tid);
    return Note("CORE", 1, desc);
}

std::string Prpsinfo(const std::string& fname, const std::string& psargs)
{
    // The 136 bytes end with a 16-byte name at 40 and 80 bytes of arguments at 56. Longer input is
    // cut to fit and then leaves no room for a NUL.
    std::string desc(136, '\0');
    std::memcpy(&desc[40], fname.data(), std::min<size_t>(fname.size(), 16));
    std::memcpy(&desc[56], psargs.data(), std::min<size_t>(psargs.size(), 80));
    return Note("CORE", 3, desc);
}

std::string Siginfo(int32_t signal, uint64_t address)
{
    // The signal number comes first and the fault address at 16, as in the 64-bit siginfo_t.
    std::string desc(128, '\0');
    std::memcpy(&desc[0], &signal, sizeof signal);
    std::memcpy(&desc[16], &address, sizeof address);
    return Note("CORE", 0x53494749, desc);
}

void Put64(std::string& out, uint64_t value)
{
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

// NT_FILE: count, page size, (start, end, offset) each, the paths.
std::string Files(const std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>>& files,
                  uint64_t claimedCount = 0)
{
    std::string desc;
    // A claimedCount of 0 means the true number. Any other value lets a test announce more entries
    // than the table holds.
    Put64(desc, claimedCount ? claimedCount : files.size());
    Put64(desc, 4096);
    for (const auto& file : files) {
        Put64(desc, file.first.first);
        Put64(desc, file.first.second);
        Put64(desc, 0);
    }
    // The paths follow the whole table, in the order of its entries, so a wrong count also shifts
    // where they seem to begin.
    for (const auto& file : files) {
        desc += file.second;
        desc.push_back('\0');
    }
    return Note("CORE", 0x46494c45, desc);
}

bool Read(const std::string& bytes, analysis::CoreNotes& notes)
{
    return analysis::ReadCoreNotes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), notes);
}

// The LINUX note carries nothing the parser keeps, yet it counts towards the six seen. The space
// after the last argument is dropped. All three threads show signal 11, and the first of them is
// taken as the crashing one.
TEST(CoreNotesTest, ReadsProcessThreadsAndSignalAsTheKernelWritesThem)
{
    const std::string segment =
        Prstatus(101, 11) + Prpsinfo("korvalinmonitor", "/opt/bin/korvalinmonitor -d ") +
        Siginfo(11, 0x10) + Note("LINUX", 0x202, "xstate") + Prstatus(102, 11) + Prstatus(103, 11);
    analysis::CoreNotes notes;
    ASSERT_TRUE(Read(segment, notes));
    EXPECT_EQ(notes.program, "korvalinmonitor");
    EXPECT_EQ(notes.arguments, "/opt/bin/korvalinmonitor -d");
    EXPECT_EQ(notes.signal, 11);
    EXPECT_EQ(analysis::CoreSignal(notes), 11);
    ASSERT_TRUE(notes.hasFaultAddress);
    EXPECT_EQ(notes.faultAddress, 0x10u);
    ASSERT_EQ(notes.threads.size(), 3u);
    EXPECT_EQ(notes.threads[0].tid, 101);
    EXPECT_EQ(notes.threads[2].tid, 103);
    EXPECT_EQ(analysis::CrashingThreadIndex(notes), 0);
    EXPECT_EQ(notes.notesSeen, 6u);
}

TEST(CoreNotesTest, SignalFallsBackToTheThreadThatTookItAndSigstopMeansNone)
{
    // Signal 19 is SIGSTOP, which yields signal 0 and leaves the first thread as the one to show.
    // With no threads at all the index is -1.
    const struct {
        std::string segment;
        int32_t signal;
        int crashing;
    } cases[] = {
        // gdb's dump at a stop: no NT_SIGINFO, the signal on one thread only.
        {Prstatus(7, 0) + Prstatus(8, 6), 6, 1},
        // gcore's attach: SIGSTOP, which never dumps a core.
        {Prstatus(7, 0) + Siginfo(19, 0), 0, 0},
        {Prstatus(7, 19), 0, 0},
        {Prpsinfo("x", ""), 0, -1},
    };
    for (const auto& c : cases) {
        analysis::CoreNotes notes;
        ASSERT_TRUE(Read(c.segment, notes));
        EXPECT_EQ(analysis::CoreSignal(notes), c.signal);
        EXPECT_EQ(analysis::CrashingThreadIndex(notes), c.crashing);
    }
}

TEST(CoreNotesTest, HostileSegmentsStopAtTheFirstNoteThatDoesNotFit)
{
    const std::string good = Prstatus(5, 11);
    std::string lyingDesc = Note("CORE", 1, std::string(336, 'x'));
    // Sets the descriptor size to 0xffffffff. Rounding that up to 4 in 32 bits would wrap around
    // to 0, so a check made after such rounding would let it pass.
    lyingDesc[4] = '\xff';
    lyingDesc[5] = '\xff';
    lyingDesc[6] = '\xff';
    lyingDesc[7] = '\xff';
    std::string lyingName = good;
    // Turns the name size from 5 into 0x7f0000f0, still positive as a signed number but far past
    // the end.
    lyingName[0] = '\xf0';
    lyingName[3] = '\x7f';
    const struct {
        const char* what;
        std::string segment;
    } cases[] = {
        {"cut in the header", good + good.substr(0, 7)},
        {"cut in the descriptor", good + good.substr(0, good.size() - 8)},
        {"descriptor size past the end", good + lyingDesc},
        {"name size past the end", good + lyingName},
    };
    for (const auto& c : cases) {
        analysis::CoreNotes notes;
        EXPECT_FALSE(Read(c.segment, notes)) << c.what;
        // The return value reports the broken note, but the thread read from the good note before
        // it is kept.
        ASSERT_EQ(notes.threads.size(), 1u) << c.what;
        EXPECT_EQ(notes.threads[0].tid, 5) << c.what;
    }
}

TEST(CoreNotesTest, ShortDescriptorsAndFieldsWithoutTheirNulAreBounded)
{
    // Too short for their layouts: ignored, not read past.
    std::string segment = Note("CORE", 1, std::string(20, '\x01')) +
                          Note("CORE", 3, std::string(100, 'a')) +
                          Note("CORE", 0x53494749, std::string(8, '\x0b'));
    // No NUL anywhere in the name fields: cut at their sizes.
    std::string full(136, 'z');
    segment += Note("CORE", 3, full);
    analysis::CoreNotes notes;
    // A descriptor too short for its type is skipped without ending the walk, so the last note is
    // still read and the result is true.
    ASSERT_TRUE(Read(segment, notes));
    EXPECT_TRUE(notes.threads.empty());
    EXPECT_EQ(notes.signal, 0);
    EXPECT_EQ(notes.program, std::string(16, 'z'));
    EXPECT_EQ(notes.arguments, std::string(80, 'z'));
}

TEST(CoreNotesTest, MappedFilesNameTheAddressesTheyHold)
{
    // The ranges are given out of address order, so the lookup cannot depend on the order in the
    // note. An end address is exclusive: 0x555500001000 belongs to no file, while 0x7f0000002000
    // ends one range and begins the next.
    analysis::CoreNotes notes;
    ASSERT_TRUE(Read(Files({{{0x7f0000002000, 0x7f0000003000}, "/usr/lib/libc.so.6"},
                            {{0x555500000000, 0x555500001000}, "/opt/vexil/bin/korvalinmonitor"},
                            {{0x7f0000000000, 0x7f0000002000}, "/usr/lib/libc.so.6"}}),
                     notes));
    ASSERT_EQ(notes.files.size(), 3u);
    const struct {
        uint64_t address;
        const char* path;
    } cases[] = {
        {0x555500000000, "/opt/vexil/bin/korvalinmonitor"},
        {0x555500000fff, "/opt/vexil/bin/korvalinmonitor"},
        {0x555500001000, ""},
        {0x7f0000001234, "/usr/lib/libc.so.6"},
        {0x7f0000002000, "/usr/lib/libc.so.6"},
        {0x10, ""},
        {0xffffffffffffffff, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(analysis::MappedFileAt(notes, c.address), c.path) << std::hex << c.address;
    }

    // A count beyond the descriptor, or names cut short: no file is trusted.
    const std::string cut = Files({{{0x1000, 0x2000}, "/a"}, {{0x3000, 0x4000}, "/b"}});
    const struct {
        const char* what;
        std::string segment;
    } hostile[] = {
        {"count past the table", Files({{{0x1000, 0x2000}, "/a"}}, 1000000)},
        {"count past the cap", Files({{{0x1000, 0x2000}, "/a"}}, analysis::kMaxCoreFiles + 1)},
        {"last name without its NUL",
         [&] {
             std::string s = cut;
             // The explicit length keeps the NUL in the search text, so the match is the end of
             // the last path. Replacing that NUL leaves the path unterminated within the
             // descriptor; the padding behind it does not count.
             const size_t nul = s.rfind(std::string("/b\0", 3));
             s[nul + 2] = 'x';
             return s;
         }()},
    };
    for (const auto& h : hostile) {
        analysis::CoreNotes files;
        // The return value is not checked, because what matters here is that a bad table leaves no
        // entries at all, not even the intact first one.
        Read(h.segment, files);
        EXPECT_TRUE(files.files.empty()) << h.what;
        EXPECT_EQ(analysis::MappedFileAt(files, 0x1000), "") << h.what;
    }
}

TEST(CoreNotesTest, NoteAndThreadCountsAreCapped)
{
    const std::string empty = Note("CORE", 99, "");
    std::string many;
    // The loop runs to the cap inclusive and so makes one note too many. The walk must then stop
    // with false and exactly the cap counted.
    for (size_t i = 0; i <= analysis::kMaxCoreNotes; ++i) {
        many += empty;
    }
    analysis::CoreNotes notes;
    EXPECT_FALSE(Read(many, notes));
    EXPECT_EQ(notes.notesSeen, analysis::kMaxCoreNotes);

    std::string threads;
    for (size_t i = 0; i < analysis::kMaxCoreThreads + 10; ++i) {
        threads += Prstatus(static_cast<int32_t>(i + 1), 11);
    }
    analysis::CoreNotes capped;
    // Too many threads are no failure, unlike too many notes: the ten extra ones are dropped and
    // the result stays true.
    EXPECT_TRUE(Read(threads, capped));
    EXPECT_EQ(capped.threads.size(), analysis::kMaxCoreThreads);
}

}  // namespace
