#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A real core rewritten as a hostile agent would send it: its notes taken
// apart, changed and put back as a new note segment at the end of the file.

struct CoreNote {
    std::string name;
    uint32_t type = 0;
    std::string desc;
};

constexpr uint32_t kNotePrstatus = 1;
constexpr uint32_t kNoteFile = 0x46494c45;

// The notes of the core's PT_NOTE segment, in order.
std::vector<CoreNote> NotesOf(const std::string& core);

// The core with its PT_NOTE segment replaced by notes.
std::string WithNotes(const std::string& core, const std::vector<CoreNote>& notes);

// The NT_FILE note with every mapped file's path replaced, in turn, by one
// of paths; the addresses kept.
CoreNote RenamedFiles(const CoreNote& files, const std::vector<std::string>& paths);
