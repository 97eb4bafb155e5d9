/*
 * Compares FilterMemoryMap with a plain second implementation of its rules, over the same lines
 * and the same capacity. The text's capacity and storage are noted before the call, to prove that
 * the filter worked inside the reserved room.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "MemInfoReport.h"

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The filter's rules, step by step as documented, against a fixed capacity.
void ReferenceFilter(const std::vector<std::string>& lines, size_t capacity, std::string& text,
                     bool& nscdHostsSeen)
{
    bool skipping = false;
    for (const std::string& line : lines) {
        // A "---p" line is dropped together with the lines after it, up to the next one that
        // starts with a hex digit.
        if (line.find("---p") != std::string::npos) {
            skipping = true;
            continue;
        }
        if (skipping && (line.empty() || !IsHexDigit(line.front()))) {
            continue;
        }
        skipping = false;
        // The 1 is for the line break. With capacity 10 and 6 bytes used, a line of 3 fits and one
        // of 4 ends the filter, even if a later line would be short enough.
        if (text.size() + line.size() + 1 > capacity) {
            return;
        }
        // Tested after the room, so a line that was skipped or did not fit leaves the flag alone.
        if (line.find("/var/db/nscd/hosts") != std::string::npos) {
            nscdHostsSeen = true;
        }
        text += line;
        text += '\n';
    }
}

std::vector<std::string> SplitLines(std::string_view input)
{
    std::vector<std::string> lines;
    while (!input.empty()) {
        const size_t end = input.find('\n');
        lines.emplace_back(input.substr(0, end));
        // A final line break adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
    return lines;
}

}  // namespace

// Input: two bytes giving the room to reserve (small, so that the room test
// is reached; 0 means the report's own room), then the map's lines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Low byte first: 0x34, 0x12 asks for 0x1234, which is 4660 bytes.
    const size_t asked = static_cast<size_t>(data[0] | (data[1] << 8));
    const std::vector<std::string> lines =
        SplitLines(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

    std::string text;
    text.reserve(asked == 0 ? kMemoryMapRoom : asked);
    // reserve may give more than was asked, so the reference must work with the real capacity.
    const size_t capacity = text.capacity();
    const char* const storage = text.data();
    bool seen = false;
    FilterMemoryMap(lines, text, seen);

    FuzzCheck(text.capacity() == capacity && text.data() == storage,
              "the filter never grows the text");
    std::string expected;
    bool expectedSeen = false;
    ReferenceFilter(lines, capacity, expected, expectedSeen);
    FuzzCheck(text == expected, "the kept lines are those the rules keep");
    FuzzCheck(seen == expectedSeen, "the hosts file flag follows the kept lines");
    return 0;
}
