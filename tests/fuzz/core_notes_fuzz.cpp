/*
 * Hands the raw input to the core note reader and checks that its result stays within the caps, in
 * order and consistent with itself. Except for empty input, the return value is not judged: the
 * limits must hold for a segment that was read only in part, too.
 */
#include <cstddef>
#include <cstdint>

#include "CoreNotes.h"
#include "FuzzCheck.h"

// Input: the bytes of one PT_NOTE segment, as a hostile core carries it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    analysis::CoreNotes notes;
    const bool whole = analysis::ReadCoreNotes(data, size, notes);
    FuzzCheck(notes.notesSeen <= analysis::kMaxCoreNotes, "the note count is capped");
    FuzzCheck(notes.threads.size() <= analysis::kMaxCoreThreads, "the thread count is capped");
    FuzzCheck(notes.program.size() <= 16 && notes.arguments.size() <= 80,
              "names stay within their fields");
    // Every note takes at least its 12-byte header.
    FuzzCheck(notes.notesSeen * 12 <= size, "no note is counted twice");
    // With 12 bytes a note, 30 bytes of input allow at most 2 notes.
    FuzzCheck(size != 0 || whole, "an empty segment is whole");
    FuzzCheck(notes.files.size() <= analysis::kMaxCoreFiles, "the file count is capped");
    for (size_t i = 0; i < notes.files.size(); ++i) {
        const analysis::CoreMappedFile& file = notes.files[i];
        FuzzCheck(file.path.size() <= analysis::kMaxCorePath && file.start < file.end,
                  "files are bounded");
        // Equal starts are allowed; only a step backwards breaks the order.
        FuzzCheck(i == 0 || notes.files[i - 1].start <= file.start, "files are sorted");
        FuzzCheck(analysis::MappedFileAt(notes, file.start).size() <= analysis::kMaxCorePath,
                  "a lookup gives a path");
    }
    const int crashing = analysis::CrashingThreadIndex(notes);
    // -1 means no thread. The size is cast to int because comparing -1 with an unsigned size would
    // turn it into a huge number.
    FuzzCheck(crashing >= -1 && crashing < static_cast<int>(notes.threads.size()),
              "the crashing thread is one of the threads");
    FuzzCheck(analysis::CoreSignal(notes) != 19, "SIGSTOP is no signal");
    return 0;
}
