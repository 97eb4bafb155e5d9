/*
 * Answers questions about an existing store on stdout and regroups its events on request. Each
 * command parses its arguments, refuses stray words, opens the store and prints either JSON or
 * text for people. The listings go through the query layer, whose Answer decides between a usage
 * error and a plain failure; regroup works on the store directly and rewrites the grouping. Errors
 * go to stderr, so stdout holds nothing but the answer.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "GroupEvent.h"
#include "GroupingOverrides.h"
#include "Queries.h"
#include "QueryJson.h"
#include "QueryText.h"
#include "StoreArguments.h"

namespace cli {

// vexil-report issues | events | hosts | regroup: the store read (or
// regrouped) through the query layer, as a table or as JSON.
namespace {

// The filter names that issues hands to ParseStoreArguments; what was parsed reaches ListIssues as
// arguments.filters.
const std::vector<std::string> kIssueFilters = {"since", "until", "kind",   "app",
                                                "host",  "text",  "status", "sort",
                                                "order", "limit", "offset", "query"};
// Events page backwards with "before", an event, where issues use a numeric "offset".
const std::vector<std::string> kEventFilters = {"issue", "host",   "kind", "since",
                                                "until", "before", "limit"};

// For mistakes in the command line: the message, then the usage line of that verb.
int Usage(const char* verb, const std::string& error)
{
    std::fprintf(stderr, "vexil-report %s: %s\n", verb, error.c_str());
    PrintUsageLine(verb, stderr);
    return kExitUsage;
}

// For trouble with the store: the message alone, since the usage line would not help.
int Failed(const char* verb, const std::string& error)
{
    std::fprintf(stderr, "vexil-report %s: %s\n", verb, error.c_str());
    return kExitFailed;
}

// The answer's exit status: a refused filter is wrong usage.
int Refused(const char* verb, const query::Answer& answer)
{
    // The query layer checks the filter values, so a bad one shows up only after the store has
    // been opened.
    if (answer.status == query::Status::kBadRequest) {
        return Usage(verb, answer.error);
    }
    return Failed(verb, answer.error);
}

// Written by length and not as a format, so a percent sign in stored text is printed as it is.
void Print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int RunIssues(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(args, kIssueFilters, arguments, error)) {
        return Usage("issues", error);
    }
    if (!arguments.words.empty()) {
        return Usage("issues", "unexpected argument \"" + arguments.words[0] + "\"");
    }
    // Opened after the argument checks, so a mistyped command line never touches the store.
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        return Failed("issues", error);
    }
    query::IssueListing listing;
    const query::Answer answer =
        query::ListIssues(*store, arguments.filters, QueryTimeMs(), 0, listing);
    if (!answer.ok()) {
        return Refused("issues", answer);
    }
    if (arguments.json) {
        // JSON output ends here without the paging hint below, which would spoil it for a parser.
        Print(query::IssuePageJson(listing.page, listing.filter, nullptr) + "\n");
        return kExitOk;
    }
    Print(query::IssuesTable(listing.page));
    // The count of issues up to the end of this page, which is also the next page's offset. With
    // offset 50, 50 issues shown and 120 in total it is 100, and the hint says --offset 100; that
    // page holds the last 20, reaches 120 and gives no hint.
    const int64_t shown = listing.filter.offset + static_cast<int64_t>(listing.page.issues.size());
    if (shown < listing.page.total) {
        std::printf("(%zu of %lld issues; --offset %lld for the next page)\n",
                    listing.page.issues.size(), static_cast<long long>(listing.page.total),
                    static_cast<long long>(shown));
    }
    return kExitOk;
}

int RunEvents(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(args, kEventFilters, arguments, error)) {
        return Usage("events", error);
    }
    if (!arguments.words.empty()) {
        return Usage("events", "unexpected argument \"" + arguments.words[0] + "\"");
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        return Failed("events", error);
    }
    query::EventListing listing;
    const query::Answer answer =
        query::ListEvents(*store, arguments.filters, QueryTimeMs(), listing);
    if (!answer.ok()) {
        return Refused("events", answer);
    }
    if (arguments.json) {
        Print(query::EventListJson(listing.events, listing.filter) + "\n");
        return kExitOk;
    }
    Print(query::EventsTable(listing.events));
    // No total is known here, so a full page is taken as a sign of more; when exactly limit events
    // match, the hint still appears and the next page is empty. The check for an empty list guards
    // back().
    if (!listing.events.empty() &&
        static_cast<int>(listing.events.size()) >= listing.filter.limit) {
        // The last event listed is where the next page starts.
        std::printf("(more: --before %s)\n", query::EventLabel(listing.events.back().id).c_str());
    }
    return kExitOk;
}

int RunHosts(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    // No filters are accepted, hence the empty list; the store options and the JSON switch are
    // still parsed.
    if (!ParseStoreArguments(args, {}, arguments, error)) {
        return Usage("hosts", error);
    }
    if (!arguments.words.empty()) {
        return Usage("hosts", "unexpected argument \"" + arguments.words[0] + "\"");
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        return Failed("hosts", error);
    }
    std::vector<store::HostRow> hosts;
    const query::Answer answer = query::ListHosts(*store, hosts);
    if (!answer.ok()) {
        return Refused("hosts", answer);
    }
    Print(arguments.json ? query::HostListJson(hosts) + "\n" : query::HostsTable(hosts));
    return kExitOk;
}

// Runs the current grouping rules over the stored events, then reports how many changed and the
// totals that result.
int RunRegroup(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(args, {}, arguments, error)) {
        return Usage("regroup", error);
    }
    if (!arguments.words.empty()) {
        return Usage("regroup", "unexpected argument \"" + arguments.words[0] + "\"");
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        return Failed("regroup", error);
    }
    // What operators merged and split stays so: applied after the rules.
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::pair<int64_t, std::string>> splits;
    // Loaded before anything is rewritten: if the overrides cannot be read, the command stops with
    // the grouping untouched, rather than regrouping without them.
    if (!store->ListGroupingOverrides(merges, splits, error)) {
        return Failed("regroup", error);
    }
    const grouping::GroupingOverrides overrides(merges, splits);
    int64_t changed = 0;
    // Holds overrides by reference, so that object must outlive the Regroup call. The rules run
    // first and the operators' decisions second; the other way round the rules would have the last
    // word.
    const auto regroup = [&overrides](model::Event& event) {
        grouping::GroupEvent(event);
        overrides.Apply(event);
    };
    if (!store->Regroup(regroup, changed, error)) {
        return Failed("regroup", error);
    }
    store::StoreStats stats;
    // Read after the regrouping, because merging and splitting change the number of issues.
    if (!store->Stats(stats, error)) {
        return Failed("regroup", error);
    }
    if (arguments.json) {
        // The values are all integers, so this JSON needs no escaping.
        std::printf("{\"grouping_version\":%d,\"changed\":%lld,\"events\":%lld,\"issues\":%lld}\n",
                    grouping::kGroupingVersion, static_cast<long long>(changed),
                    static_cast<long long>(stats.events), static_cast<long long>(stats.issues));
    } else {
        std::printf("grouping version %d: %lld of %lld events changed, %lld issues\n",
                    grouping::kGroupingVersion, static_cast<long long>(changed),
                    static_cast<long long>(stats.events), static_cast<long long>(stats.issues));
    }
    return kExitOk;
}

}  // namespace cli
