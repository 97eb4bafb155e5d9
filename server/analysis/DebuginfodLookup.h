#pragma once

// Debug files fetched from the debuginfod servers within one deadline for a whole core.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <elfutils/libdwfl.h>

struct debuginfod_client;

namespace analysis {

// The debuginfod servers of DEBUGINFOD_URLS, asked by the core reader itself
// instead of by libdwfl: libdwfl asks again for every module and every
// retry, so that one server that never answers would cost the reader its
// whole deadline. Here the first failure that is not "not found" ends the
// asking for the rest of the read, and all queries share one time budget.
//
// While an object lives, DEBUGINFOD_URLS is taken out of the environment
// (libdwfl's own client then asks nobody) and put back when it goes; so one
// read at a time in a process.
class DebuginfodLookup {
public:
    // maxBytes: a download larger than this is cancelled (0: no bound).
    explicit DebuginfodLookup(std::chrono::seconds budget, uint64_t maxBytes = 0);
    ~DebuginfodLookup();
    DebuginfodLookup(const DebuginfodLookup&) = delete;
    DebuginfodLookup& operator=(const DebuginfodLookup&) = delete;

    // A descriptor of the module's debug file (or, with executable, its
    // program file) and its cache path in *path (malloc'd, as libdwfl frees
    // it); -1 when none is to be had.
    int Find(Dwfl_Module* module, bool executable, char** path);

    // A descriptor of the source file the debug information of the module
    // with this build ID (hex) names as file (an absolute path); -1 when none.
    int FindSource(const std::string& buildId, const std::string& file);

private:
    bool MayAsk() const;
    bool Begin();
    // Ends the asking for this read on a failure that is not "not found".
    int Outcome(int fd);
    static int Progress(debuginfod_client* client, long done, long total);

    std::string m_urls;
    bool m_hadUrls = false;
    bool m_givenUp = false;
    debuginfod_client* m_client = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
    uint64_t m_maxBytes = 0;
    std::set<std::pair<Dwfl_Module*, bool>> m_asked;  // libdwfl asks twice for a missing file
};

// Loads the debuginfod client library, once; false when it is not
// installed. A reader that confines its files loads it before: the library
// and those under it are out of its view after.
bool LoadDebuginfodClient();

// Where the debuginfod client of this process keeps what it fetches, as the
// client picks it (DEBUGINFOD_CACHE_PATH, else under XDG_CACHE_HOME or
// HOME's .cache); empty when no servers are named.
std::string DebuginfodCacheDirectory();

}  // namespace analysis
