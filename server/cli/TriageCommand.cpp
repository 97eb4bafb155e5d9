#include <cstdio>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "StoreArguments.h"
#include "TriageQueries.h"

namespace cli {

// vexil-report triage ACTION (ISSUE... | all [FILTER]...): the console's
// triage from the command line, by the query layer's rules, in the issues'
// history and the audit log as the command line's.
namespace {

constexpr const char* kActor = "command line";

// The change's own options, then the list's filters (with "all" only).
const std::vector<std::string> kChangeOptions = {"version", "until", "events", "assignee",
                                                 "comment"};
const std::vector<std::string> kListFilters = {"since", "until-seen", "kind",  "app",
                                               "host",  "text",       "status"};

int Usage(const std::string& error)
{
    std::fprintf(stderr, "vexil-report triage: %s\n", error.c_str());
    PrintUsageLine("triage", stderr);
    return kExitUsage;
}

void AuditChange(store::Store& store, const store::TriageChange& change,
                 const query::TriageResult& result)
{
    std::string target;
    for (const int64_t id : result.ids) {
        const std::string next = (target.empty() ? "i" : ",i") + std::to_string(id);
        if (target.size() + next.size() > 200) {
            target += ",...";
            break;
        }
        target += next;
    }
    store::AuditRow audit{0, change.atMs, kActor, "triage " + change.action, target, ""};
    std::string error;
    if (!store.AddAudit(audit, error)) {
        std::fprintf(stderr, "vexil-report triage: audit: %s\n", error.c_str());
    }
}

}  // namespace

int RunTriage(const std::vector<std::string>& args)
{
    std::vector<std::string> names = kChangeOptions;
    names.insert(names.end(), kListFilters.begin(), kListFilters.end());
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(args, names, arguments, error)) {
        return Usage(error);
    }
    if (arguments.words.size() < 2) {
        return Usage("an action and the issues (i12 i14, or all)");
    }
    query::Parameters change = {{"action", arguments.words[0]}};
    query::Parameters listing;
    for (const auto& [name, value] : arguments.filters) {
        if (name == "comment") {
            change.emplace_back("text", value);
        } else if (name == "until-seen") {
            listing.emplace_back("until", value);
        } else if (name == "version" || name == "until" || name == "events" || name == "assignee") {
            change.emplace_back(name, value);
        } else {
            listing.emplace_back(name, value);
        }
    }
    const bool all = arguments.words.size() == 2 && arguments.words[1] == "all";
    std::vector<int64_t> ids;
    if (!all) {
        if (!listing.empty()) {
            return Usage("the list's filters go with all, not with issues named");
        }
        for (size_t i = 1; i < arguments.words.size(); ++i) {
            int64_t id = 0;
            if (!query::ParseIssueId(arguments.words[i], id, error)) {
                return Usage(error);
            }
            ids.push_back(id);
        }
    }
    const int64_t nowMs = QueryTimeMs();
    store::TriageChange parsed;
    if (!query::ParseTriageChange(change, nowMs, kActor, parsed, error)) {
        return Usage(error);
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report triage: %s\n", error.c_str());
        return kExitFailed;
    }
    query::TriageResult result;
    const query::Answer answer = all ? query::TriageMatching(*store, listing, nowMs, parsed, result)
                                     : query::TriageIssues(*store, ids, parsed, result);
    if (!answer.ok()) {
        if (answer.status == query::Status::kBadRequest) {
            return Usage(answer.error);
        }
        std::fprintf(stderr, "vexil-report triage: %s\n", answer.error.c_str());
        return kExitFailed;
    }
    if (result.changed > 0) {
        AuditChange(*store, parsed, result);
    }
    if (arguments.json) {
        std::printf("%s\n", query::TriageResultJson(result).c_str());
    } else {
        std::printf("%s: %lld issue%s changed\n", parsed.action.c_str(),
                    static_cast<long long>(result.changed), result.changed == 1 ? "" : "s");
    }
    return kExitOk;
}

}  // namespace cli
