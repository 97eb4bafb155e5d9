/*
 * Deletes old events and blobs from an existing store by age, by size or by both, then reports
 * what went and what stayed. RunPrune works in stages that each end the command on failure:
 * arguments, store location, existence, opening, pruning. ParsePrunePolicy takes the policy
 * options out of an argument list and leaves the others to its caller.
 */
#include <chrono>
#include <cstdio>
#include <memory>

#include "CommandTable.h"
#include "Commands.h"
#include "StoreLocation.h"

namespace cli {

namespace {

// Wall clock time in milliseconds since the Unix epoch, the "now" that Prune is given.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Fills policy from the options it knows and shrinks args to what it did not take, in the same
// order. On a refused value args stays as it was, but policy may already hold earlier options.
bool ParsePrunePolicy(std::vector<std::string>& args, store::PrunePolicy& policy,
                      std::string& error)
{
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // An option that comes last has no value and lands in rest, so RunPrune reports it as an
        // unexpected argument.
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--retain-days" && hasValue) {
            const std::string& text = args[++i];
            // Digits alone, so no sign or space, and at most six of them: 999999 is the largest
            // value, which std::stoi converts without overflow.
            if (text.empty() || text.size() > 6 ||
                text.find_first_not_of("0123456789") != std::string::npos) {
                error = "--retain-days wants a number of days (0: keep everything)";
                return false;
            }
            policy.retainDays = std::stoi(text);
        } else if (args[i] == "--max-store-bytes" && hasValue) {
            if (!ParseBytes(args[++i], policy.maxStoreBytes)) {
                error = "--max-store-bytes wants a size such as 500M or 20G (0: no bound)";
                return false;
            }
        } else {
            rest.push_back(args[i]);
        }
    }
    args = rest;
    return true;
}

int RunPrune(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = arguments;
    StoreLocation location;
    store::PrunePolicy policy;
    std::string error;
    // The order matters: the store options are taken out first, then the policy ones, and a word
    // that is still left was meant for neither.
    if (!TakeStoreArguments(args, location, error) || !ParsePrunePolicy(args, policy, error) ||
        !args.empty()) {
        if (error.empty() && !args.empty()) {
            error = "unexpected argument \"" + args[0] + "\"";
        }
        std::fprintf(stderr, "vexil-report prune: %s\n", error.c_str());
        PrintUsageLine("prune", stderr);
        return kExitUsage;
    }
    store::StoreOptions options;
    // A location that cannot be resolved counts as wrong usage; from here on failures give
    // kExitFailed.
    if (!ResolveStore(location, options, error)) {
        std::fprintf(stderr, "vexil-report prune: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!StoreExists(options, error)) {
        std::fprintf(stderr, "vexil-report prune: %s\n", error.c_str());
        return kExitFailed;
    }
    std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report prune: %s\n", error.c_str());
        return kExitFailed;
    }
    store::PruneResult result;
    if (!store->Prune(policy, NowMs(), result, error)) {
        std::fprintf(stderr, "vexil-report prune: %s\n", error.c_str());
        return kExitFailed;
    }
    // Read after the pruning, so the "kept" figures describe what is left.
    store::StoreStats stats;
    store->Stats(stats, error);
    std::printf(
        "removed %lld events and %lld blobs (%lld bytes); kept %lld events, %lld issues, "
        "%lld bytes\n",
        static_cast<long long>(result.eventsRemoved), static_cast<long long>(result.blobsRemoved),
        static_cast<long long>(result.bytesFreed), static_cast<long long>(stats.events),
        static_cast<long long>(stats.issues),
        static_cast<long long>(stats.databaseBytes + stats.blobBytes));
    return kExitOk;
}

}  // namespace cli
