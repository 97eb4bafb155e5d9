/*
 * Builds dump-like and smaps-like strings in memory. MakeDump seeds one random generator and hands
 * it by reference to the Append helpers, so the bytes depend on the seed and on the order of the
 * draws: a draw added or moved changes what follows it. Each helper extends the string by exactly
 * the size it is given, which lets AppendPages lay blocks of different content end to end.
 * MakeSmaps draws nothing at random and finishes the region it is in, so it can run past the
 * requested size.
 */
#include "BenchData.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace bench {
namespace {

const char* const kWords[] = {
    "error",  "connection", "reset", "agent",    "monitor", "thread", "0x7f3a", "std::string",
    "vector", "libc.so.6",  "PATH=", "/usr/lib", "timeout", "report", "ok",     "HOME=/root"};

void AppendText(std::string& out, size_t size, std::mt19937& rng)
{
    std::uniform_int_distribution<size_t> word(0, sizeof kWords / sizeof kWords[0] - 1);
    std::uniform_int_distribution<int> number(0, 99999);
    const size_t end = out.size() + size;
    while (out.size() < end) {
        out += kWords[word(rng)];
        out += (number(rng) % 7 == 0) ? '\n' : ' ';
        // No separator follows the number, so it runs into the next word, as in "thread 512error".
        if (number(rng) % 5 == 0) {
            out += std::to_string(number(rng));
        }
    }
    // The last word may cross the end, and the surplus is cut off here. The loop does not stop
    // short of the end, so this never pads.
    out.resize(end);
}

void AppendRandom(std::string& out, size_t size, std::mt19937& rng)
{
    const size_t start = out.size();
    out.resize(start + size);
    for (size_t i = start; i < out.size(); ++i) {
        out[i] = static_cast<char>(rng() & 0xFF);
    }
}

// Aligned little-endian values that look like heap and code pointers.
void AppendPointers(std::string& out, size_t size, std::mt19937& rng)
{
    const size_t end = out.size() + size;
    while (out.size() + 8 <= end) {
        // Twenty random bits shifted by four keep the value 16-byte aligned: a draw of 0x12345
        // gives 0x00007f0000123450, stored as 50 34 12 00 00 7f 00 00.
        uint64_t value = 0x00007f0000000000ULL | (uint64_t(rng() & 0xFFFFF) << 4);
        for (int i = 0; i < 8; ++i) {
            out += static_cast<char>(value & 0xFF);
            value >>= 8;
        }
    }
    // Fills a tail too short for a whole value: 20 bytes hold two values and four zeros.
    out.resize(end, '\0');
}

// Pages of 4 KiB, each zeros, text, pointers or noise with the given
// percentages.
void AppendPages(std::string& out, size_t size, const std::array<int, 4>& percent,
                 std::mt19937& rng)
{
    constexpr size_t kPage = 4096;
    std::uniform_int_distribution<int> pick(0, 99);
    const size_t end = out.size() + size;
    while (out.size() < end) {
        // The last page may be short: a size of 10000 gives 4096, 4096 and 1808.
        const size_t page = std::min(kPage, end - out.size());
        const int p = pick(rng);
        // The shares are stacked into ranges of p. With {55, 25, 15, 5}, 0-54 gives zeros, 55-79
        // text, 80-94 pointers, and the remaining 95-99 noise; the fourth share is not read, so
        // the first three decide it.
        if (p < percent[0]) {
            out.append(page, '\0');
        } else if (p < percent[0] + percent[1]) {
            AppendText(out, page, rng);
        } else if (p < percent[0] + percent[1] + percent[2]) {
            AppendPointers(out, page, rng);
        } else {
            AppendRandom(out, page, rng);
        }
    }
}

}  // namespace

const char* DumpKindName(DumpKind kind)
{
    switch (kind) {
        case DumpKind::kZeros:
            return "zeros";
        case DumpKind::kText:
            return "text";
        case DumpKind::kRandom:
            return "random";
        case DumpKind::kMixed:
            return "mixed";
        case DumpKind::kIdle:
            return "idle";
    }
    return "?";
}

std::string MakeDump(DumpKind kind, size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string dump;
    dump.reserve(size);
    switch (kind) {
        case DumpKind::kZeros:
            dump.assign(size, '\0');
            break;
        case DumpKind::kText:
            AppendText(dump, size, rng);
            break;
        case DumpKind::kRandom:
            AppendRandom(dump, size, rng);
            break;
        case DumpKind::kMixed:
            AppendPages(dump, size, {55, 25, 15, 5}, rng);
            break;
        case DumpKind::kIdle:
            AppendPages(dump, size, {88, 8, 3, 1}, rng);
            break;
    }
    return dump;
}

std::string MakeSmaps(size_t size)
{
    std::string text;
    text.reserve(size + 4096);
    const char* const kDetails[] = {
        "Size:                  132 kB", "KernelPageSize:          4 kB",
        "Rss:                    64 kB", "Pss:                    64 kB",
        "Shared_Clean:            0 kB", "Private_Dirty:          64 kB",
        "Swap:                   0 kB",  "VmFlags: rd wr mr mw me ac sd"};
    uint64_t address = 0x55d0a0000000ULL;
    char line[256];
    for (int region = 0; text.size() < size; ++region) {
        const bool guard = region % 4 == 3;
        std::snprintf(line, sizeof line, "%llx-%llx %s 00000000 00:00 0 %s\n",
                      static_cast<unsigned long long>(address),
                      static_cast<unsigned long long>(address + 0x21000), guard ? "---p" : "rw-p",
                      region % 9 == 0 ? "/usr/lib/libc.so.6" : "");
        text += line;
        for (const char* detail : kDetails) {
            text += detail;
            text += '\n';
        }
        // A region spans 0x21000 bytes, the 132 kB its Size line states, and the step is 0x1000
        // more, so neighbours are 4 KiB apart and never overlap.
        address += 0x22000;
    }
    return text;
}

}  // namespace bench
