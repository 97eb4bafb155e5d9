#pragma once

// A process's memory map summed up: its totals and its largest mappings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace analysis {

// What a process's memory map (the text of /proc/<pid>/smaps an agent sent)
// adds up to: Rss, Pss and Swap over all mappings, Rss of anonymous against
// file-backed mappings, and the largest mappings by Rss. The text is
// hostile: lines that are neither a mapping's header nor one of its fields
// are skipped, numbers are clamped.

struct MappingSize {
    std::string name;  // the path, "[heap]" and the like, or "[anonymous]"
    int64_t sizeKb = 0;
    int64_t rssKb = 0;
};

struct MemoryMapSummary {
    int64_t mappings = 0;
    int64_t rssKb = 0;
    int64_t pssKb = 0;
    int64_t swapKb = 0;
    int64_t anonRssKb = 0;
    int64_t fileRssKb = 0;
    std::vector<MappingSize> largest;  // by Rss, largest first
};

constexpr size_t kLargestMappings = 10;

MemoryMapSummary SummariseMemoryMap(std::string_view smaps);

// {"mappings":..,"rss_kb":..,"pss_kb":..,"swap_kb":..,"anon_rss_kb":..,
//  "file_rss_kb":..,"largest":[{"name":..,"size_kb":..,"rss_kb":..}]}
std::string MemoryMapSummaryJson(const MemoryMapSummary& summary);

}  // namespace analysis
