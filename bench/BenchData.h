#pragma once

#include <cstddef>
#include <string>

// Inputs shaped like what the library packs in the field.
namespace bench {

// Kinds of generated core-dump-like content.
enum class DumpKind {
    kZeros,   // untouched pages
    kText,    // log lines, symbol names, environment
    kRandom,  // encrypted or compressed buffers
    kMixed,   // a busy process image: half zeros, text, pointers, some noise
    kIdle,    // a mostly idle process image: untouched pages, a little of the rest
};

const char* DumpKindName(DumpKind kind);
std::string MakeDump(DumpKind kind, size_t size, unsigned seed = 1);

// An smaps text of about the given size, with "---p" guard regions between
// ordinary ones.
std::string MakeSmaps(size_t size);

}  // namespace bench
