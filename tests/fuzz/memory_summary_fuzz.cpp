/*
 * Summarises the input as a memory map and checks that the totals, the list of largest mappings
 * and the JSON made from them agree. The summary has no failure result here, so text that is no
 * map at all must still give a consistent summary and a JSON object.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "MemoryMapSummary.h"
#include "TextSafety.h"

// Input: a memory map as an agent sends it (smaps text and a watch text).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const analysis::MemoryMapSummary summary = analysis::SummariseMemoryMap(text);
    FuzzCheck(summary.largest.size() <= analysis::kLargestMappings, "at most ten largest");
    FuzzCheck(static_cast<size_t>(summary.mappings) >= summary.largest.size(),
              "the largest are mappings");
    for (size_t i = 0; i < summary.largest.size(); ++i) {
        const analysis::MappingSize& mapping = summary.largest[i];
        // Mappings of equal size may follow each other in either order.
        FuzzCheck(i == 0 || summary.largest[i - 1].rssKb >= mapping.rssKb, "largest first");
        FuzzCheck(mapping.rssKb >= 0 && mapping.rssKb <= summary.rssKb, "a part of the total");
        // The limit is the name's own length, so the result differs only if the name held invalid
        // bytes.
        FuzzCheck(text::ValidUtf8(mapping.name, mapping.name.size()) == mapping.name,
                  "names are valid UTF-8");
    }
    FuzzCheck(summary.anonRssKb >= 0 && summary.fileRssKb >= 0 && summary.pssKb >= 0 &&
                  summary.swapKb >= 0,
              "no negative sums");
    // An upper limit, not an equality: the two parts together may exceed the total but never fall
    // short of it.
    FuzzCheck(summary.rssKb <= summary.anonRssKb + summary.fileRssKb,
              "anonymous and file cover all");
    const std::string json = analysis::MemoryMapSummaryJson(summary);
    FuzzCheck(!json.empty() && json.front() == '{' && json.back() == '}', "an object");
    return 0;
}
