/*
 * Prints one event or one issue of an existing store, as aligned text or as JSON. RunShow parses
 * the arguments, turns the single word into a type and an id, opens the store, has the query layer
 * fill a detail struct and passes that to PrintEvent, PrintIssue or a JSON writer. PrintEvent
 * parses the stored record once, lists its members, then adds the backtrace, log tail or core dump
 * analysis that fits the event's kind. The helpers that look up JSON members return empty text for
 * a missing one, so incomplete data still prints.
 */
#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "FrameParser.h"
#include "HexText.h"
#include "HostileText.h"
#include "Queries.h"
#include "QueryJson.h"
#include "QueryText.h"
#include "StoreArguments.h"

namespace cli {

// vexil-report show eN | iN: one event (its record member by member, its
// backtrace, its content's file) or one issue (its hosts, versions and
// latest events).
namespace {

// Also the limit for header fields such as the app and the title, and for the raw text of a record
// that is not a JSON object.
constexpr size_t kMaxShownValue = 300;  // bytes of one member shown in the record
// Counted anew in each call of Lines.
constexpr size_t kMaxShownLines = 400;  // lines of a backtrace or log tail shown
// In bytes, before escaping.
constexpr size_t kMaxShownLine = 500;
constexpr int kLatestEvents = 10;

// Cuts first and escapes after, so maxBytes counts bytes of the input and the result can be longer
// than that.
std::string Escaped(std::string_view text, size_t maxBytes)
{
    std::string shown = text::EscapeControl(text.substr(0, maxBytes));
    // The size given is that of the whole text, not of the part left out: 1000 bytes with a limit
    // of 300 show the first 300 and then "... (1000 bytes)". A text of exactly maxBytes gets no
    // mark.
    if (text.size() > maxBytes) {
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return shown;
}

void Field(const char* name, const std::string& value)
{
    std::printf("%-12s %s\n", name, value.c_str());
}

// The lines of a multi-line text, each escaped and bounded.
void Lines(const std::string& text)
{
    size_t start = 0;
    size_t count = 0;
    while (start < text.size()) {
        // Tested before a line is printed, so a text of exactly 400 lines ends without the mark.
        // The loop condition keeps start below the size, so the subtraction cannot wrap.
        if (count == kMaxShownLines) {
            std::printf("  ... (%zu more bytes)\n", text.size() - start);
            return;
        }
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line =
            Escaped(std::string_view(text).substr(start, end - start), kMaxShownLine);
        // Empty lines are printed without the indent, which leaves no trailing spaces.
        if (line.empty()) {
            std::printf("\n");
        } else {
            std::printf("  %s\n", line.c_str());
        }
        // Steps over the newline. After an unterminated last line start is size + 1, which ends
        // the loop as well; a final newline adds no empty line, since "a\n" leaves start at 2, its
        // size.
        start = end + 1;
        ++count;
    }
}

// The record must be an object, as FindMember requires; PrintEvent returns early for others. A
// missing member and one that is not a string both give an empty string.
std::string MemberText(const rapidjson::Value& record, const char* name)
{
    const auto member = record.FindMember(name);
    if (member == record.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

void PrintRecord(const model::Event& event, const rapidjson::Document& record)
{
    // Covers a failed parse, which PrintEvent has turned into null, as well as JSON whose top
    // level is an array or a plain value. There are no members to list, so the stored text itself
    // is shown.
    if (!record.IsObject()) {
        std::printf("\nrecord (not JSON)\n  %s\n", Escaped(event.record, kMaxShownValue).c_str());
        return;
    }
    std::printf("\nrecord\n");
    for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        std::string value;
        if (member->value.IsString()) {
            const std::string_view text(member->value.GetString(), member->value.GetStringLength());
            // Only the size is given here because PrintEvent prints the backtrace in full lines
            // further down. An empty one has no such section and is shown as "".
            value = name == "backtrace_info" && !text.empty()
                        ? "(below, " + std::to_string(text.size()) + " bytes)"
                        : "\"" + Escaped(text, kMaxShownValue) + "\"";
        } else if (member->value.IsInt64()) {
            value = std::to_string(member->value.GetInt64());
        } else {
            value = "(not a string or number)";
        }
        // Member names come from the stored record just as the values do, so they are escaped and
        // cut too.
        std::printf("  %-16s %s\n", Escaped(name, 64).c_str(), value.c_str());
    }
}

void PrintFrames(const std::vector<grouping::Frame>& frames)
{
    const std::vector<std::string> keys = grouping::TopFrameKeys(frames, 5);
    // Returning before the heading keeps a backtrace that yields no keys from leaving an empty
    // section.
    if (keys.empty()) {
        return;
    }
    std::printf("\ntop frames (as grouped)\n");
    for (const std::string& key : keys) {
        std::printf("  %s\n", Escaped(key, kMaxShownLine).c_str());
    }
}

// Unlike MemberText it accepts a value that is not an object and renders integers, so "tid": 12
// and "tid": "12" read the same. Every other case gives an empty string, which lets PrintAnalysis
// chain lookups without checking each one.
std::string JsonText(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject()) {
        return {};
    }
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) {
        return {};
    }
    if (member->value.IsString()) {
        return std::string(member->value.GetString(), member->value.GetStringLength());
    }
    if (member->value.IsInt64()) {
        return std::to_string(member->value.GetInt64());
    }
    return {};
}

// A processed core dump: the signal and each thread's frames.
void PrintAnalysis(const std::string& analysis)
{
    rapidjson::Document document;
    // The iterative parser keeps its state on the heap instead of recursing, so deep nesting in
    // the text does not use up the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(analysis.data(), analysis.size());
    if (document.HasParseError() || !document.IsObject()) {
        return;
    }
    std::printf("\nanalysis\n");
    std::printf("  signal   %s %s\n", Escaped(JsonText(document, "signal"), 16).c_str(),
                Escaped(JsonText(document, "signal_name"), 32).c_str());
    std::printf("  program  %s\n", Escaped(JsonText(document, "program"), kMaxShownLine).c_str());
    std::printf("  args     %s\n", Escaped(JsonText(document, "args"), kMaxShownLine).c_str());
    const auto threads = document.FindMember("threads");
    // The signal, program and arguments are already printed by now, so an analysis without a
    // thread list still shows its summary.
    if (threads == document.MemberEnd() || !threads->value.IsArray()) {
        return;
    }
    // Holds a position in the threads array, not a tid: the value 2 marks the third thread. When
    // the member is missing the text is empty, equals no index, and no thread is marked.
    const std::string crashing = JsonText(document, "crashing_thread");
    rapidjson::SizeType index = 0;
    for (const rapidjson::Value& thread : threads->value.GetArray()) {
        std::printf("\n  thread %s \"%s\"%s\n", Escaped(JsonText(thread, "tid"), 16).c_str(),
                    Escaped(JsonText(thread, "name"), 64).c_str(),
                    std::to_string(index) == crashing ? " (crashing)" : "");
        // Must advance before the continue below, or a thread without frames would shift the
        // positions of those after it and the wrong one would be marked as crashing.
        ++index;
        // The order matters: HasMember needs an object, and operator[] needs a member that exists.
        if (!thread.IsObject() || !thread.HasMember("frames") || !thread["frames"].IsArray()) {
            continue;
        }
        int number = 0;
        for (const rapidjson::Value& frame : thread["frames"].GetArray()) {
            std::string where = JsonText(frame, "function");
            if (where.empty()) {
                where = "??";
            }
            std::string place = JsonText(frame, "module") + "+" + JsonText(frame, "offset");
            const std::string file = JsonText(frame, "file");
            if (!file.empty()) {
                place += ", " + file + ":" + JsonText(frame, "line");
            }
            std::printf(
                "    #%-3d %s  %s  (%s)\n", number++, Escaped(JsonText(frame, "pc"), 20).c_str(),
                Escaped(where, kMaxShownLine).c_str(), Escaped(place, kMaxShownLine).c_str());
        }
    }
}

void PrintEvent(const query::EventDetail& detail)
{
    const model::Event& event = detail.event;
    rapidjson::Document record;
    record.Parse<rapidjson::kParseIterativeFlag>(event.record.data(), event.record.size());
    // Null stands for a failed parse, so the later IsObject tests cover both that and JSON of
    // another shape.
    if (record.HasParseError()) {
        record.SetNull();
    }
    std::printf("event %s\n", query::EventLabel(event.id).c_str());
    Field("received", query::ShortTime(event.receivedMs) + " UTC");
    Field("kind", std::string(model::EventKindName(event.kind)));
    Field("app", Escaped(event.app, kMaxShownValue));
    Field("host", Escaped(event.hostIp, kMaxShownValue) + "  uuid " +
                      (event.hostUuid.empty() ? "-" : Escaped(event.hostUuid, kMaxShownValue)));
    Field("version", event.clientVersion.empty() ? "-" : Escaped(event.clientVersion, 100));
    // The flag decides, not the value, so a code of 0 is still printed when the event has one.
    if (event.hasCode) {
        Field(event.kind == model::EventKind::kKillSelf ? "reason" : "error no",
              std::to_string(event.code));
    }
    Field("title", Escaped(event.title, kMaxShownValue));
    Field("issue", (event.issueId > 0 ? query::IssueLabel(event.issueId) : "-") + "  fingerprint " +
                       Escaped(event.fingerprint, 64) + " (v" +
                       std::to_string(event.groupingVersion) + ")");
    Field("from", Escaped(event.peer, 100) + ", " + std::to_string(event.bodySize) + " bytes");
    if (!event.fileName.empty()) {
        Field("file", Escaped(event.fileName, kMaxShownValue));
    }
    if (!event.blobSha256.empty()) {
        // Shows the path of the content when the query found one, otherwise its hash with a note,
        // so the operator can still look for it.
        Field("content",
              (detail.blobPath.empty() ? event.blobSha256 + " (not in the blob directory)"
                                       : Escaped(detail.blobPath, kMaxShownLine)) +
                  ", " + std::to_string(event.blobSize) + " bytes");
    }
    if (!event.analysisStatus.empty()) {
        Field("analysis", Escaped(event.analysisStatus, kMaxShownValue));
    }
    if (event.linkedEventId > 0) {
        Field("linked", query::EventLabel(event.linkedEventId));
    }
    PrintRecord(event, record);
    // MemberText needs an object, so the output ends here for other records, before the backtrace,
    // log tail and analysis.
    if (!record.IsObject()) {
        return;
    }
    const std::string backtrace = MemberText(record, "backtrace_info");
    if (!backtrace.empty()) {
        std::printf("\n%s\n", event.kind == model::EventKind::kKillSelf ? "threads" : "backtrace");
        Lines(backtrace);
        // Top frames are worked out for crashes only; a kKillSelf event has the same member
        // printed under the heading "threads" and stops there.
        if (event.kind == model::EventKind::kCrash) {
            PrintFrames(grouping::ParseFrames(backtrace));
        }
    }
    if (event.kind == model::EventKind::kLastLog) {
        std::string tail;
        // The section appears only if the member decodes; otherwise it is left out without a
        // message.
        if (text::FromBase64(MemberText(record, "logdata"), tail)) {
            std::printf("\nlog tail\n");
            Lines(tail);
        }
    }
    if (event.kind == model::EventKind::kCoreDump && !event.analysis.empty()) {
        PrintAnalysis(event.analysis);
    }
}

void PrintIssue(const query::IssueDetail& detail)
{
    const store::IssueRow& issue = detail.issue;
    std::printf("issue %s\n", query::IssueLabel(issue.id).c_str());
    Field("kind", Escaped(issue.kind, 32));
    Field("app", Escaped(issue.app, kMaxShownValue));
    Field("title", Escaped(issue.title, kMaxShownValue));
    // Both notes can appear together, as in "<status> (regression), resolved <time>". A resolvedMs
    // of 0 means there is no such time to show.
    Field("status",
          issue.status + (issue.regression ? " (regression)" : "") +
              (issue.resolvedMs > 0 ? ", resolved " + query::ShortTime(issue.resolvedMs) : ""));
    Field("events", std::to_string(issue.count));
    Field("hosts", std::to_string(issue.hosts));
    Field("first seen", query::ShortTime(issue.firstSeenMs) + " UTC");
    Field("last seen", query::ShortTime(issue.lastSeenMs) + " UTC");
    Field("fingerprint", Escaped(issue.fingerprint, 64));
    std::string versions;
    for (const std::string& version : detail.versions) {
        versions += (versions.empty() ? "" : ", ") + version;
    }
    // The versions are joined first and cut as one text, so the limit applies to the whole list
    // and not to each version.
    Field("versions", versions.empty() ? "-" : Escaped(versions, kMaxShownLine));
    query::TextTable hosts;
    hosts.AddColumn("HOST", query::TextTable::Align::kLeft, 40);
    hosts.AddColumn("EVENTS", query::TextTable::Align::kRight, 12);
    for (const auto& [host, count] : detail.hosts) {
        hosts.AddRow({host, std::to_string(count)});
    }
    std::printf("\n%s", hosts.Render().c_str());
    std::printf("\nlatest events\n%s", query::EventsTable(detail.latest).c_str());
}

}  // namespace

// Returns kExitUsage, with the usage line, for arguments it cannot use, and kExitFailed when the
// store or the query fails. Results go to stdout and messages to stderr, so JSON output can be
// piped.
int RunShow(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    // The empty filter list means that options other than --json and those naming the store are
    // refused as unknown.
    if (!ParseStoreArguments(args, {}, arguments, error)) {
        std::fprintf(stderr, "vexil-report show: %s\n", error.c_str());
        PrintUsageLine("show", stderr);
        return kExitUsage;
    }
    query::ObjectType type = query::ObjectType::kEvent;
    int64_t id = 0;
    // The count is tested first, so words[0] is read only when it exists. The id is parsed before
    // the store is opened, so a mistyped one fails without touching the store.
    if (arguments.words.size() != 1 || !query::ParseObjectId(arguments.words[0], type, id, error)) {
        std::fprintf(stderr, "vexil-report show: %s\n",
                     arguments.words.size() == 1 ? error.c_str() : "name one event or issue");
        PrintUsageLine("show", stderr);
        return kExitUsage;
    }
    const std::unique_ptr<store::Store> store = OpenExistingStore(arguments, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report show: %s\n", error.c_str());
        return kExitFailed;
    }
    if (type == query::ObjectType::kEvent) {
        query::EventDetail detail;
        const query::Answer answer = query::GetEventDetail(*store, id, detail);
        if (!answer.ok()) {
            std::fprintf(stderr, "vexil-report show: %s\n", answer.error.c_str());
            return kExitFailed;
        }
        // The JSON is printed as the query layer builds it; the limits of this command's text
        // output are not applied to it.
        if (arguments.json) {
            std::printf("%s\n", query::EventDetailJson(detail.event, detail.blobPath).c_str());
        } else {
            PrintEvent(detail);
        }
        return kExitOk;
    }
    query::IssueDetail detail;
    const query::Answer answer = query::GetIssueDetail(*store, id, kLatestEvents, detail);
    if (!answer.ok()) {
        std::fprintf(stderr, "vexil-report show: %s\n", answer.error.c_str());
        return kExitFailed;
    }
    if (arguments.json) {
        std::printf("%s\n", query::IssueDetailJson(detail.issue, detail.hosts, detail.versions,
                                                   detail.latest)
                                .c_str());
    } else {
        PrintIssue(detail);
    }
    return kExitOk;
}

}  // namespace cli
