/*
 * Splits the notes of a 64-bit ELF core into separate records and writes a changed set back. A
 * caller takes them with NotesOf, edits them, perhaps through RenamedFiles, and hands them to
 * WithNotes. That appends a new segment and redirects the existing program header to it, so the
 * other offsets in the file stay valid and the old notes remain as unused bytes. Numbers are
 * copied in the host's byte order.
 */
#include "HostileCore.h"

#include <cstring>

namespace {

// Copies with memcpy because the offset may not be aligned for T. A value that would run past the
// end reads as zero.
template <typename T>
T Get(const std::string& bytes, size_t at)
{
    T value{};
    if (at + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof value);
    }
    return value;
}

// Overwrites in place without growing the string: at plus the size of T must lie within it.
template <typename T>
void Put(std::string& bytes, size_t at, T value)
{
    std::memcpy(&bytes[at], &value, sizeof value);
}

template <typename T>
void Append(std::string& bytes, T value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Rounds the length up to a multiple of 4: 13 becomes 16, and 16 stays.
void Pad(std::string& bytes)
{
    bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
}

// The file offset of the program header of PT_NOTE; 0 without one.
size_t NoteHeader(const std::string& core)
{
    const uint64_t phoff = Get<uint64_t>(core, 32);
    const uint16_t phentsize = Get<uint16_t>(core, 54);
    const uint16_t phnum = Get<uint16_t>(core, 56);
    for (size_t i = 0; i < phnum; ++i) {
        const size_t at = phoff + i * phentsize;
        if (Get<uint32_t>(core, at) == 4) {
            return at;
        }
    }
    // The ELF header occupies offset 0, so it cannot be mistaken for a program header's place.
    return 0;
}

}  // namespace

std::vector<CoreNote> NotesOf(const std::string& core)
{
    std::vector<CoreNote> notes;
    const size_t header = NoteHeader(core);
    if (header == 0) {
        return notes;
    }
    const size_t start = Get<uint64_t>(core, header + 8);
    const size_t end = start + Get<uint64_t>(core, header + 32);
    size_t at = start;
    // A note starts with three 4-byte words: name size, content size and type. A segment said to
    // end beyond the file gives no notes.
    while (at + 12 <= end && end <= core.size()) {
        const uint32_t nameSize = Get<uint32_t>(core, at);
        const uint32_t descSize = Get<uint32_t>(core, at + 4);
        CoreNote note;
        note.type = Get<uint32_t>(core, at + 8);
        at += 12;
        // The stored size counts the ending NUL, which is dropped here. "CORE" is stored as 5,
        // gives 4 characters, and moves at on by 8 with its padding.
        note.name = core.substr(at, nameSize > 0 ? nameSize - 1 : 0);
        at += (nameSize + 3) & ~uint32_t{3};
        note.desc = core.substr(at, descSize);
        at += (descSize + 3) & ~uint32_t{3};
        notes.push_back(std::move(note));
    }
    return notes;
}

std::string WithNotes(const std::string& core, const std::vector<CoreNote>& notes)
{
    std::string result = core;
    Pad(result);
    const size_t start = result.size();
    for (const CoreNote& note : notes) {
        // Counts the NUL but not the padding, matching how NotesOf reads the sizes back.
        Append<uint32_t>(result, static_cast<uint32_t>(note.name.size() + 1));
        Append<uint32_t>(result, static_cast<uint32_t>(note.desc.size()));
        Append<uint32_t>(result, note.type);
        result += note.name;
        result.push_back('\0');
        Pad(result);
        result += note.desc;
        Pad(result);
    }
    // Bytes were just added at the end, so the header's place in core is also its place in result.
    // The core must have a PT_NOTE segment.
    const size_t header = NoteHeader(core);
    Put<uint64_t>(result, header + 8, start);                   // p_offset
    Put<uint64_t>(result, header + 32, result.size() - start);  // p_filesz
    return result;
}

CoreNote RenamedFiles(const CoreNote& files, const std::vector<std::string>& paths)
{
    const uint64_t count = Get<uint64_t>(files.desc, 0);
    CoreNote renamed = files;
    // Keeps the 16 leading bytes and 24 for each mapping, so two mappings keep 64 bytes; the old
    // path strings after them are dropped.
    renamed.desc = files.desc.substr(0, 16 + count * 24);
    for (uint64_t i = 0; i < count; ++i) {
        // Starts over when there are fewer paths than mappings: with two paths, the third mapping
        // gets the first again. The list must not be empty.
        renamed.desc += paths[i % paths.size()];
        renamed.desc.push_back('\0');
    }
    return renamed;
}
