/*
 * Sums up smaps text in one pass, line by line. A line that parses as a mapping's header closes
 * the mapping before it and opens a new one; the field lines after it fill in that open mapping.
 * Closing adds its figures to the totals and offers it to the list of largest mappings, so a
 * mapping counts only once it is closed. The summary is then written out as JSON.
 */
#include "MemoryMapSummary.h"

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "TextSafety.h"

namespace analysis {

namespace {

// Far above any machine's memory in kB; keeps sums from overflowing.
constexpr int64_t kMaxKb = int64_t{1} << 40;
// The limit given to text::ValidUtf8 for a mapping's name.
constexpr size_t kMaxName = 1024;

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips leading spaces, returns the text up to the next space and leaves line at that space. An
// exhausted line gives an empty field, which is how the callers notice that one is missing.
std::string_view NextField(std::string_view& line)
{
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return field;
}

// "7f01a2b3c000-7f01a2b3d000 r-xp 00000000 fd:01 1234   /usr/lib/libc.so.6":
// true with the mapping's name and whether a file backs it.
bool ParseHeader(std::string_view line, std::string& name, bool& fileBacked)
{
    std::string_view rest = line;
    const std::string_view range = NextField(rest);
    const size_t dash = range.find('-');
    // A field line such as "Rss: 12 kB" has no dash in its first word and drops out here. Both
    // ends of the range must hold at least one digit, and a second dash fails the hex check below.
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == range.size()) {
        return false;
    }
    for (size_t i = 0; i < range.size(); ++i) {
        if (i != dash && !IsHex(range[i])) {
            return false;
        }
    }
    const std::string_view perms = NextField(rest);
    const std::string_view offset = NextField(rest);
    const std::string_view device = NextField(rest);
    const std::string_view inode = NextField(rest);
    if (perms.size() != 4 || offset.empty() || device.empty() || inode.empty()) {
        return false;
    }
    // The path is the whole rest of the line rather than one more field, so that "/tmp/a b" keeps
    // its space.
    const size_t pathStart = rest.find_first_not_of(' ');
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    // "[heap]" has no leading slash, so its Rss goes to the anonymous sum although the mapping has
    // a name.
    fileBacked = inode != "0" && !path.empty() && path.front() == '/';
    name = path.empty() ? "[anonymous]" : text::ValidUtf8(path, kMaxName);
    return true;
}

// "Rss:                 12 kB": true with the field's name and value.
bool ParseField(std::string_view line, std::string_view& field, int64_t& kb)
{
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    field = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    const std::string_view number = NextField(rest);
    // The unit is required: "VmFlags: rd ex" has "ex" where "kB" must stand and is refused.
    if (number.empty() || NextField(rest) != "kB") {
        return false;
    }
    int64_t value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Clamping after each digit keeps value at 2^40 or below, so the next multiplication by
        // ten cannot overflow however long the number is.
        value = std::min(kMaxKb, value * 10 + (c - '0'));
    }
    kb = value;
    return true;
}

// The mapping whose field lines are being read; open stays false until the first header. A field
// that never comes counts as 0.
struct Current {
    bool open = false;
    bool fileBacked = false;
    MappingSize size;
    int64_t pssKb = 0;
    int64_t swapKb = 0;
};

// Both operands are at most kMaxKb, so the addition itself stays within 2^41 before it is clamped
// again.
void Add(int64_t& sum, int64_t kb)
{
    sum = std::min(kMaxKb, sum + kb);
}

// Books the open mapping into the summary. Without an open one it does nothing, so the first
// header and a text without headers need no special case.
void Close(Current& current, MemoryMapSummary& summary)
{
    if (!current.open) {
        return;
    }
    current.open = false;
    ++summary.mappings;
    Add(summary.rssKb, current.size.rssKb);
    Add(summary.pssKb, current.pssKb);
    Add(summary.swapKb, current.swapKb);
    Add(current.fileBacked ? summary.fileRssKb : summary.anonRssKb, current.size.rssKb);
    auto& largest = summary.largest;
    const auto by = [](const MappingSize& a, const MappingSize& b) { return a.rssKb > b.rssKb; };
    // The list is kept sorted by falling Rss, so back() is the smallest and the one to replace
    // once the list is full. With equal Rss the earlier mapping stays: the comparison below is
    // strict and the sort is stable.
    if (largest.size() < kLargestMappings) {
        largest.push_back(current.size);
        std::stable_sort(largest.begin(), largest.end(), by);
    } else if (current.size.rssKb > largest.back().rssKb) {
        largest.back() = current.size;
        std::stable_sort(largest.begin(), largest.end(), by);
    }
}

}  // namespace

MemoryMapSummary SummariseMemoryMap(std::string_view smaps)
{
    MemoryMapSummary summary;
    Current current;
    while (!smaps.empty()) {
        const size_t end = smaps.find('\n');
        std::string_view line = smaps.substr(0, end);
        smaps = end == std::string_view::npos ? std::string_view{} : smaps.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::string name;
        bool fileBacked = false;
        // The header is tried first because it ends the previous mapping; the fresh Current keeps
        // that mapping's figures from leaking into this one.
        if (ParseHeader(line, name, fileBacked)) {
            Close(current, summary);
            current = Current();
            current.open = true;
            current.fileBacked = fileBacked;
            current.size.name = std::move(name);
            continue;
        }
        std::string_view field;
        int64_t kb = 0;
        // Fields ahead of the first header belong to no mapping and are dropped. If a field comes
        // twice in one mapping, the later value replaces the earlier.
        if (!current.open || !ParseField(line, field, kb)) {
            continue;
        }
        if (field == "Size") {
            current.size.sizeKb = kb;
        } else if (field == "Rss") {
            current.size.rssKb = kb;
        } else if (field == "Pss") {
            current.pssKb = kb;
        } else if (field == "Swap") {
            current.swapKb = kb;
        }
    }
    // No header follows the last mapping, so it has to be closed here to be counted.
    Close(current, summary);
    return summary;
}

// The writer escapes quotes and control characters in mapping names, so a name cannot break out of
// its JSON string.
std::string MemoryMapSummaryJson(const MemoryMapSummary& summary)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    const auto number = [&](const char* name, int64_t value) {
        writer.Key(name);
        writer.Int64(value);
    };
    number("mappings", summary.mappings);
    number("rss_kb", summary.rssKb);
    number("pss_kb", summary.pssKb);
    number("swap_kb", summary.swapKb);
    number("anon_rss_kb", summary.anonRssKb);
    number("file_rss_kb", summary.fileRssKb);
    writer.Key("largest");
    writer.StartArray();
    for (const MappingSize& mapping : summary.largest) {
        writer.StartObject();
        writer.Key("name");
        writer.String(mapping.name.c_str(), static_cast<rapidjson::SizeType>(mapping.name.size()));
        number("size_kb", mapping.sizeKb);
        number("rss_kb", mapping.rssKb);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace analysis
