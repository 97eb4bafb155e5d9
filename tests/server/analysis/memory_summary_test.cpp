/*
 * Checks two summaries of text that comes with a report: the totals of a process memory map in the
 * format of /proc/PID/smaps, and the line count of a base64 log tail. Maps are built by Mapping or
 * written by hand, apart from one test that reads the map of the test process itself. The expected
 * totals are worked out from the numbers put in, including malformed ones, and the JSON is
 * compared with the summary it was made from.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>

#include "LastLogLines.h"
#include "MemoryMapSummary.h"

namespace {

using namespace analysis;

// Builds one smaps entry. KernelPageSize and VmFlags are there as lines the summary has to pass
// over, as in a real map.
std::string Mapping(const std::string& header, int sizeKb, int rssKb, int pssKb, int swapKb)
{
    return header + "\nSize:           " + std::to_string(sizeKb) +
           " kB\nKernelPageSize:        4 kB\n" + "Rss:            " + std::to_string(rssKb) +
           " kB\nPss:            " + std::to_string(pssKb) +
           " kB\nSwap:           " + std::to_string(swapKb) + " kB\nVmFlags: rd ex mr mw me sd\n";
}

TEST(MemoryMapSummaryTest, SumsFieldsAndSplitsAnonymousFromFileBacked)
{
    const std::string smaps =
        Mapping("55d0c0a00000-55d0c0a21000 r-xp 00000000 fd:01 393224  /opt/vexil/bin/vexil-agent",
                132, 120, 100, 0) +
        Mapping("55d0c1000000-55d0c1400000 rw-p 00000000 00:00 0       [heap]", 4096, 3000, 3000,
                50) +
        Mapping("7f01a2000000-7f01a2100000 rw-p 00000000 00:00 0 ", 1024, 700, 700, 8) +
        Mapping("7f01a3000000-7f01a3200000 r--p 00000000 fd:01 1234    /usr/lib/locale/C.utf8",
                2048, 40, 10, 0) +
        // What a memory watcher appends, and lines no map has: skipped.
        "memwatch: pool=12 MiB\nRss: 999999 kB before a header does not count\n"
        "zz-yy r-xp 0 0 0 /not/a/header\n";
    // The stray "Rss:" line follows the last mapping and stands for its Rss:
    // a watch text that looks like a field is not told apart.
    const analysis::MemoryMapSummary summary = analysis::SummariseMemoryMap(smaps);
    // The "zz-yy" line has the shape of a header, but its addresses are not hexadecimal, so it
    // does not count as a fifth mapping.
    EXPECT_EQ(summary.mappings, 4);
    // Pss is 100 + 3000 + 700 + 10 = 3810, and swap is 50 + 8 = 58.
    EXPECT_EQ(summary.pssKb, 3810);
    EXPECT_EQ(summary.swapKb, 58);
    EXPECT_EQ(summary.fileRssKb, 120 + 999999);  // not + 40
    // The heap's 3000 and the unnamed mapping's 700; the two mappings with a file path go to
    // fileRssKb instead.
    EXPECT_EQ(summary.anonRssKb, 3700);
    EXPECT_EQ(summary.rssKb, summary.fileRssKb + summary.anonRssKb);
    ASSERT_EQ(summary.largest.size(), 4u);
    // The order is by Rss and not by size: 999999, 3000, 700, 120. This mapping leads only because
    // the stray line replaced its 40.
    EXPECT_EQ(summary.largest[0].name, "/usr/lib/locale/C.utf8");
    EXPECT_EQ(summary.largest[1].name, "[heap]");
    EXPECT_EQ(summary.largest[1].sizeKb, 4096);
    EXPECT_EQ(summary.largest[2].name, "[anonymous]");
    EXPECT_EQ(summary.largest[3].name, "/opt/vexil/bin/vexil-agent");
}

TEST(MemoryMapSummaryTest, KeepsTheTenLargestAndClampsHostileNumbers)
{
    std::string smaps;
    for (int i = 1; i <= 14; ++i) {
        char header[96];
        // Addresses are in hexadecimal and names in decimal, so i = 14 gives "e000-f000" and
        // [m14]. The ranges adjoin without overlapping, and [huge] follows at f000.
        std::snprintf(header, sizeof header, "%x000-%x000 rw-p 00000000 00:00 0 [m%d]", i, i + 1,
                      i);
        smaps += Mapping(header, i * 10, i, i, 0);
    }
    smaps +=
        "f000-f001 rw-p 0 00:00 0 [huge]\nRss: 99999999999999999999999999 kB\n"
        "Pss: -5 kB\nSwap: 12 MB\n";
    const analysis::MemoryMapSummary summary = analysis::SummariseMemoryMap(smaps);
    EXPECT_EQ(summary.mappings, 15);
    ASSERT_EQ(summary.largest.size(), analysis::kLargestMappings);
    EXPECT_EQ(summary.largest[0].name, "[huge]");
    // The number does not fit into 64 bits and is clamped to 2^40 kB, which leaves room to add up
    // further mappings without overflow.
    EXPECT_EQ(summary.largest[0].rssKb, int64_t{1} << 40);
    EXPECT_EQ(summary.largest[1].name, "[m14]");
    // One place goes to [huge] and nine to [m14] down to [m6], so [m5] and smaller ones fall off
    // the list.
    EXPECT_EQ(summary.largest[9].name, "[m6]");
    EXPECT_EQ(summary.pssKb, 105);  // 1 + ... + 14; "-5" is no number
    EXPECT_EQ(summary.swapKb, 0);   // only kB
}

// The numbers of a live process are not known beforehand, so the test checks lower bounds and that
// the parts add up, then that the JSON carries the same values.
TEST(MemoryMapSummaryTest, OwnProcessMapAndItsJson)
{
    std::ifstream in("/proc/self/smaps");
    std::stringstream text;
    text << in.rdbuf();
    const analysis::MemoryMapSummary summary = analysis::SummariseMemoryMap(text.str());
    EXPECT_GT(summary.mappings, 5);
    EXPECT_GT(summary.fileRssKb, 0);
    EXPECT_GT(summary.anonRssKb, 0);
    EXPECT_EQ(summary.rssKb, summary.fileRssKb + summary.anonRssKb);

    rapidjson::Document json;
    json.Parse(analysis::MemoryMapSummaryJson(summary).c_str());
    ASSERT_TRUE(json.IsObject());
    for (const char* member : {"rss_kb", "pss_kb", "swap_kb", "anon_rss_kb", "file_rss_kb"}) {
        ASSERT_TRUE(json.HasMember(member)) << member;
        EXPECT_TRUE(json[member].IsInt64()) << member;
    }
    EXPECT_EQ(json["rss_kb"].GetInt64(), summary.rssKb);
    ASSERT_TRUE(json["largest"].IsArray());
    ASSERT_EQ(json["largest"].Size(), summary.largest.size());
    EXPECT_STREQ(json["largest"][0]["name"].GetString(), summary.largest[0].name.c_str());
    EXPECT_EQ(json["largest"][0]["rss_kb"].GetInt64(), summary.largest[0].rssKb);

    // Empty text is a valid map without mappings: its JSON still has every member, with zeros and
    // an empty array.
    EXPECT_EQ(analysis::SummariseMemoryMap("").mappings, 0);
    EXPECT_EQ(analysis::MemoryMapSummaryJson(analysis::SummariseMemoryMap("")),
              "{\"mappings\":0,\"rss_kb\":0,\"pss_kb\":0,\"swap_kb\":0,\"anon_rss_kb\":0,"
              "\"file_rss_kb\":0,\"largest\":[]}");
}

TEST(LastLogLinesTest, CountsTheLinesOfTheDecodedTail)
{
    // A line feed ends a line, and text after the last one counts as a line more: "a\nb\n" and
    // "a\nb" both give 2. Text that is not strict base64 on a single line is refused as a whole.
    const struct {
        std::string base64;
        bool ok;
        int64_t lines;
    } cases[] = {
        {"", true, 0},
        {"Cg==", true, 1},          // "\n"
        {"YQpiCg==", true, 2},      // "a\nb\n"
        {"YQpi", true, 2},          // "a\nb": the last line without its line feed
        {"b25lIGxpbmU=", true, 1},  // "one line"
        {"CgoK", true, 3},          // "\n\n\n"
        {"YQpi\n", false, 0},       // not on one line
        {"YQp", false, 0},          // cut
        {"YQ=i", false, 0},         // padding inside
        {"====", false, 0},
        {"YQ-i", false, 0},  // another alphabet
    };
    for (const auto& c : cases) {
        // Starts at a value no count can have, so a success that leaves it unset is noticed. After
        // a refusal it is not compared.
        int64_t lines = -1;
        EXPECT_EQ(analysis::CountLastLogLines(c.base64, lines), c.ok) << c.base64;
        if (c.ok) {
            EXPECT_EQ(lines, c.lines) << c.base64;
        }
    }
    EXPECT_EQ(analysis::LastLogJson(12), "{\"lines\":12}");
}

}  // namespace
