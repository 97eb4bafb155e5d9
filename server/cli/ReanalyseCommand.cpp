/*
 * Reads stored core dumps a second time, page by page, until the count asked for, the time budget
 * or the matching events run out. ParseOptions turns the command line into an event filter and the
 * settings of RereadCore, and RunReanalyse adds the reader's identity, its program and the
 * grouping function before the loop. RereadCore does the work for one event; the loop counts its
 * outcomes and prints a line for each unless JSON was asked for. A summary closes the run and the
 * counts decide the exit status.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "CoreReread.h"
#include "GroupEvent.h"
#include "QueryParameters.h"
#include "ReaderIdentity.h"
#include "StoreArguments.h"

namespace cli {

// vexil-report reanalyse: the stored core dumps of an issue or a time read
// again, with the debug information and sources there are now; a better
// read replaces the stored one and moves the event to the issue it gives.
namespace {

constexpr int kDefaultLimit = 100;
// The highest --limit accepted, and part of the message that refuses a larger one.
constexpr int kMaxDumps = 10000;

int Usage(const std::string& error)
{
    std::fprintf(stderr, "vexil-report reanalyse: %s\n", error.c_str());
    PrintUsageLine("reanalyse", stderr);
    return kExitUsage;
}

// ParseOptions fills the filter, the limits, the user name and the directories; the rest of reread
// is set in RunReanalyse, so it is not ready for RereadCore before that.
struct ReanalyseOptions {
    store::EventFilter filter;
    int limit = kDefaultLimit;
    std::chrono::seconds budget{600};
    std::string readerUser;
    analysis::RereadSettings reread;
};

// Accepts 1 to maximum and leaves value alone on failure.
bool ParseCount(const std::string& text, int maximum, int& value)
{
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The end pointer must be at the terminator, so "12x" is refused. A number too large for long
    // comes back from strtol as LONG_MAX, which is above the maximums used here.
    if (text.empty() || *end != '\0' || number < 1 || number > maximum) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool ParseOptions(const query::Parameters& parameters, ReanalyseOptions& options,
                  std::string& error)
{
    // Fixed, not an option: other kinds of events have no core to read.
    options.filter.kind = "core-dump";
    bool since = false;
    for (const auto& [name, value] : parameters) {
        int number = 0;
        if (name == "issue") {
            if (!query::ParseIssueId(value, options.filter.issueId, error)) {
                return false;
            }
        } else if (name == "since") {
            if (!query::ParseMoment(value, QueryTimeMs(), options.filter.sinceMs, error)) {
                return false;
            }
            since = true;
        } else if (name == "limit") {
            if (!ParseCount(value, kMaxDumps, options.limit)) {
                error = "--limit takes 1 to " + std::to_string(kMaxDumps);
                return false;
            }
        } else if (name == "budget") {
            if (!ParseCount(value, 86400, number)) {
                error = "--budget takes 1 to 86400 seconds";
                return false;
            }
            options.budget = std::chrono::seconds(number);
        } else if (name == "debuginfo" || name == "sources") {
            if (!std::filesystem::is_directory(value)) {
                error = "--" + name + " " + value + " is no directory";
                return false;
            }
            auto& dirs = name == "debuginfo" ? options.reread.debugDirs : options.reread.sourceDirs;
            // May be given several times; the directories keep the order of the command line.
            // Absolute paths stay valid whatever working directory they are later used from.
            dirs.push_back(std::filesystem::absolute(value).string());
        } else if (name == "reader-user") {
            options.readerUser = value;
        }
    }
    // The flag records that --since was given, whatever moment it parsed to; an issueId of 0 means
    // no issue was named.
    if (since && options.filter.issueId != 0) {
        error = "--issue and --since do not go together";
        return false;
    }
    return true;
}

// The switch has no default, so a compiler can warn about an outcome added later; until it gets a
// case, it is shown as "failed".
const char* OutcomeName(analysis::RereadOutcome outcome)
{
    switch (outcome) {
        case analysis::RereadOutcome::kBetter:
            return "better";
        case analysis::RereadOutcome::kUnchanged:
            return "unchanged";
        case analysis::RereadOutcome::kFailed:
            break;
    }
    return "failed";
}

}  // namespace

int RunReanalyse(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(
            args, {"issue", "since", "limit", "budget", "debuginfo", "sources", "reader-user"},
            arguments, error)) {
        return Usage(error);
    }
    if (!arguments.words.empty()) {
        return Usage("unexpected argument \"" + arguments.words[0] + "\"");
    }
    ReanalyseOptions options;
    if (!ParseOptions(arguments.filters, options, error)) {
        return Usage(error);
    }
    // Settled before the store is opened, so an unusable reader user ends the command before any
    // dump is touched.
    if (!analysis::ResolveReaderIdentity(options.readerUser, options.reread.reader, error)) {
        std::fprintf(stderr, "vexil-report reanalyse: %s\n", error.c_str());
        return kExitFailed;
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report reanalyse: %s\n", error.c_str());
        return kExitFailed;
    }
    options.reread.program = analysis::ReaderProgram();
    options.reread.regroup = grouping::GroupEvent;
    // A steady clock, so setting the system time during the run neither shortens nor extends the
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + options.budget;

    int64_t better = 0;
    int64_t unchanged = 0;
    int64_t failed = 0;
    int read = 0;
    bool outOfTime = false;
    // A copy that serves as the cursor: its limit and beforeId change from page to page while the
    // other conditions stay.
    store::EventFilter filter = options.filter;
    // Pages of at most the store's limit, newest first, to the count asked for.
    while (read < options.limit && !outOfTime) {
        // The last page is cut to what is still wanted: with a limit of 250 and 200 read, at most
        // 50 more are requested. The loop condition keeps this at 1 or above.
        filter.limit = std::min(query::kMaxLimit, options.limit - read);
        std::vector<model::Event> events;
        if (!store->ListEvents(filter, events, error)) {
            std::fprintf(stderr, "vexil-report reanalyse: %s\n", error.c_str());
            return kExitFailed;
        }
        // No older dump matches, so the run may end below the limit.
        if (events.empty()) {
            break;
        }
        for (const model::Event& event : events) {
            // Checked between dumps, not during one: a read that has begun is completed, and the
            // run can exceed its budget by that much.
            if (std::chrono::steady_clock::now() > deadline) {
                outOfTime = true;
                break;
            }
            // Counts attempts, so failed reads use up the limit too.
            ++read;
            const analysis::RereadResult result =
                analysis::RereadCore(*store, options.reread, event);
            better += result.outcome == analysis::RereadOutcome::kBetter ? 1 : 0;
            unchanged += result.outcome == analysis::RereadOutcome::kUnchanged ? 1 : 0;
            failed += result.outcome == analysis::RereadOutcome::kFailed ? 1 : 0;
            if (!arguments.json) {
                std::printf("e%lld %s", static_cast<long long>(event.id),
                            OutcomeName(result.outcome));
                // A better read can move the event to another issue; the line then shows both, as
                // in "i4 -> i9".
                if (result.issueAfter != result.issueBefore) {
                    std::printf(": i%lld -> i%lld", static_cast<long long>(result.issueBefore),
                                static_cast<long long>(result.issueAfter));
                }
                if (!result.why.empty()) {
                    std::printf(": %s", result.why.c_str());
                }
                std::printf("\n");
            }
        }
        // Goes on below the oldest event of this page. A position by id holds even when events
        // leave the filtered issue during the run, whereas a numeric offset would then skip some.
        filter.beforeId = events.back().id;
    }
    if (arguments.json) {
        std::printf(
            "{\"read\":%d,\"better\":%lld,\"unchanged\":%lld,\"failed\":%lld,"
            "\"out_of_time\":%s}\n",
            read, static_cast<long long>(better), static_cast<long long>(unchanged),
            static_cast<long long>(failed), outOfTime ? "true" : "false");
    } else {
        std::printf("%d dumps read again: %lld better, %lld unchanged, %lld failed%s\n", read,
                    static_cast<long long>(better), static_cast<long long>(unchanged),
                    static_cast<long long>(failed),
                    outOfTime ? " (the budget ran out before the rest)" : "");
    }
    // Fails only when dumps were read and none of them succeeded: 3 failed alone give kExitFailed,
    // 3 failed and 1 unchanged give kExitOk, and so does a run that found nothing to read.
    return failed > 0 && better + unchanged == 0 ? kExitFailed : kExitOk;
}

}  // namespace cli
