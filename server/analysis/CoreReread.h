#pragma once

// A stored core dump read again, its analysis and issue replaced only by a better read.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Event.h"
#include "StackSandbox.h"
#include "Store.h"

namespace analysis {

// How much a read of a dump tells: frames named, frames with a source line,
// frames with the lines around them, modules whose debug information was
// missing. A failed or unparsable read tells nothing.
struct ReadQuality {
    bool ok = false;
    int named = 0;
    int withLines = 0;
    int withContext = 0;
    int missingDebug = 0;
};

ReadQuality QualityOf(const std::string& analysisJson);

// True when fresh tells more than last: more frames named, or as many with
// more source lines, or as many lines with more context. Equal reads are
// not better, so that reading again changes nothing twice.
bool Better(const ReadQuality& fresh, const ReadQuality& last);

// The modules whose debug information the stored read did not find (their
// build IDs, in hex); empty for a read that found all or none is stored.
std::vector<std::string> MissingDebug(const std::string& analysisJson);

struct RereadSettings {
    std::string program;  // vexil-report, for the sandboxed reader
    std::vector<std::string> debugDirs;
    std::vector<std::string> sourceDirs;
    ReaderIdentity reader;
    SandboxLimits limits;
    // The grouping engine: the event's fingerprint and title from its
    // analysis. Without it the event keeps its issue.
    std::function<void(model::Event&)> regroup;
    // Reserves what a better read adds to the stored analysis against the
    // agent's storage quota; false with why when it is not to be kept.
    // Empty: no bound.
    std::function<bool(const model::Event& event, uint64_t bytes, std::string& why)> reserve;
    const std::atomic<bool>* cancel = nullptr;
};

enum class RereadOutcome {
    kBetter,     // the new read was kept, the event regrouped by it
    kUnchanged,  // the new read told no more: nothing written
    kFailed,     // not read (why says so): nothing written
};

struct RereadResult {
    RereadOutcome outcome = RereadOutcome::kFailed;
    std::string why;
    int64_t issueBefore = 0;
    int64_t issueAfter = 0;
};

// Reads the stored dump of event in the sandboxed reader and keeps the read
// when it is better than the stored one (or none is stored), moving the
// event to the issue its frames now give.
RereadResult RereadCore(store::Store& store, const RereadSettings& settings,
                        const model::Event& event);

}  // namespace analysis
