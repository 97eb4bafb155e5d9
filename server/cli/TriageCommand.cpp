/*
 * Changes issues from the command line: the triage of named issues or of those a filter matches,
 * and the regrouping by merge and split. RunTriage parses the arguments and hands merge and split
 * to RunRegrouping; for other actions it sorts the options into the change itself and the
 * listing's filter. Both check the command's words before they open the store, let the query layer
 * make the change, and add an audit row once it has succeeded. Results go to standard output as
 * text or JSON, errors to standard error with a usage or failure exit code.
 */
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

// Passed to the query layer with the change and written to the audit row, so that both name the
// same actor.
constexpr const char* kActor = "command line";

// The change's own options, then the list's filters (with "all" only).
const std::vector<std::string> kChangeOptions = {"version", "until", "events", "assignee",
                                                 "comment"};
const std::vector<std::string> kListFilters = {"since", "until-seen", "kind",  "app",
                                               "host",  "text",       "status"};

// Returns the exit code, so that a caller can print the reason and leave in one statement.
int Usage(const std::string& error)
{
    std::fprintf(stderr, "vexil-report triage: %s\n", error.c_str());
    PrintUsageLine("triage", stderr);
    return kExitUsage;
}

void AuditChange(store::Store& store, const store::TriageChange& change,
                 const query::TriageResult& result)
{
    // Ids 12 and 14 give "i12,i14". An id that would take the text past 200 characters is left out
    // and ",..." put in its place, so a bulk change's target stays at 204 characters or fewer.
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
    // The change is already in the store, so a failed audit is reported but does not alter the
    // exit code.
    if (!store.AddAudit(audit, error)) {
        std::fprintf(stderr, "vexil-report triage: audit: %s\n", error.c_str());
    }
}

void AuditOne(store::Store& store, int64_t atMs, const std::string& action,
              const std::string& target)
{
    store::AuditRow audit{0, atMs, kActor, "triage " + action, target, ""};
    std::string error;
    if (!store.AddAudit(audit, error)) {
        std::fprintf(stderr, "vexil-report triage: audit: %s\n", error.c_str());
    }
}

// merge FROM INTO, split EVENT: the issues' grouping as operators change it.
int RunRegrouping(const StoreArguments& arguments)
{
    const std::string& action = arguments.words[0];
    if (!arguments.filters.empty()) {
        return Usage(action + " takes no options but the store's");
    }
    const bool merge = action == "merge";
    // RunTriage has already asked for two words, so this catches a merge without its INTO and
    // words too many for either action.
    if (arguments.words.size() != (merge ? 3u : 2u)) {
        return Usage(merge ? "merge FROM INTO (i12 i14)" : "split EVENT (e123)");
    }
    std::string error;
    int64_t id = 0;
    query::ObjectType type = query::ObjectType::kIssue;
    // The conditional binds looser than ||, so the type test belongs to split alone. ParseObjectId
    // may accept an id of another type; error is then still empty, and the text below says that an
    // event is wanted.
    if (merge ? !query::ParseIssueId(arguments.words[1], id, error)
              : !query::ParseObjectId(arguments.words[1], type, id, error) ||
                    type != query::ObjectType::kEvent) {
        return Usage(error.empty() ? arguments.words[1] + " is not an event (e123)" : error);
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report triage: %s\n", error.c_str());
        return kExitFailed;
    }
    const int64_t nowMs = QueryTimeMs();
    int64_t other = 0;
    // Only merge passes its last word on as text: MergeIssues reads INTO itself, so a bad one
    // shows up here as kBadRequest. Either call puts the issue that results into other, which the
    // audit and the output need.
    const query::Answer answer =
        merge ? query::MergeIssues(*store, id, arguments.words[2], nowMs, kActor, other)
              : query::SplitEvent(*store, id, nowMs, kActor, other);
    if (!answer.ok()) {
        if (answer.status == query::Status::kBadRequest) {
            return Usage(answer.error);
        }
        std::fprintf(stderr, "vexil-report triage: %s\n", answer.error.c_str());
        return kExitFailed;
    }
    const std::string target = merge ? "i" + std::to_string(id) + " into i" + std::to_string(other)
                                     : "e" + std::to_string(id) + " to i" + std::to_string(other);
    AuditOne(*store, nowMs, action, target);
    if (arguments.json) {
        std::printf("{\"issue_id\":%lld}\n", static_cast<long long>(other));
    } else {
        std::printf("%s: %s\n", action.c_str(), target.c_str());
    }
    return kExitOk;
}

}  // namespace

int RunTriage(const std::vector<std::string>& args)
{
    // The parser gets one joined list of names; which of them belong to the change and which to
    // the listing is decided further down.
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
    const std::string& action = arguments.words[0];
    if (action == "merge" || action == "split") {
        return RunRegrouping(arguments);
    }
    query::Parameters change = {{"action", arguments.words[0]}};
    query::Parameters listing;
    // Both lists have an upper time bound. On the command line "until" is the change's and
    // "until-seen" the listing's, but the query layer calls each of them "until", so they must
    // stay in separate parameter lists.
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
    // "all" counts only as the sole word after the action; next to other words it goes through
    // ParseIssueId like them.
    const bool all = arguments.words.size() == 2 && arguments.words[1] == "all";
    std::vector<int64_t> ids;
    if (!all) {
        // Filters beside named issues are refused, not ignored, so that nobody takes "i12 --app x"
        // for a narrowed change.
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
    // The listing's filters are first read here, with the store open, so a bad filter value comes
    // back as kBadRequest and is answered as a usage error.
    const query::Answer answer = all ? query::TriageMatching(*store, listing, nowMs, parsed, result)
                                     : query::TriageIssues(*store, ids, parsed, result);
    if (!answer.ok()) {
        if (answer.status == query::Status::kBadRequest) {
            return Usage(answer.error);
        }
        std::fprintf(stderr, "vexil-report triage: %s\n", answer.error.c_str());
        return kExitFailed;
    }
    // A change that touched no issue leaves no audit row, yet still prints "0 issues changed" and
    // exits as a success.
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
