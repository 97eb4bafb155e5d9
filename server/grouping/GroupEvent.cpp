/*
 * Builds the text that says which events belong together, and hashes it into the fingerprint.
 * KeyAndTitle picks the parts by the event's kind, from the JSON of its record or, for a core
 * dump, of its analysis, and may fill in a title on the way. GroupingKey and GroupEvent both go
 * through it, so the readable key and the stored fingerprint follow the same rules. Missing or
 * malformed JSON gives empty parts instead of an error.
 */
#include "GroupEvent.h"

#include <rapidjson/document.h>

#include <vector>

#include "FrameParser.h"
#include "HexText.h"
#include "HostileText.h"
#include "NormaliseRecord.h"
#include "TextNormaliser.h"

namespace grouping {
namespace {

std::string StringOf(const rapidjson::Value& object, const char* name)
{
    // FindMember may only be called on an object, and elements of a frames array can be of another
    // type.
    if (!object.IsObject()) {
        return {};
    }
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Kept records and analyses are our own compact JSON, but a store may hand
// back anything: what does not parse reads as empty.
rapidjson::Document ParseObject(const std::string& text)
{
    rapidjson::Document document;
    // The iterative parser keeps its nesting state off the call stack, so deeply nested text
    // cannot overflow it.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        document.SetObject();
    }
    return document;
}

// A dump counts as analysed by its signal alone, so keys may be empty even then.
struct DumpFrames {
    bool analysed = false;
    std::string signal;  // the name, else the number
    std::vector<std::string> keys;
};

DumpFrames FramesOfAnalysis(const std::string& analysis)
{
    DumpFrames dump;
    if (analysis.empty()) {
        return dump;
    }
    const rapidjson::Document document = ParseObject(analysis);
    dump.signal = StringOf(document, "signal_name");
    const auto number = document.FindMember("signal");
    // Without a name, a numeric signal 11 is kept as "11".
    if (dump.signal.empty() && number != document.MemberEnd() && number->value.IsInt64()) {
        dump.signal = std::to_string(number->value.GetInt64());
    }
    // Set before the thread is looked for, so that the early returns below still hand back the
    // signal.
    dump.analysed = !dump.signal.empty();
    const auto threads = document.FindMember("threads");
    if (threads == document.MemberEnd() || !threads->value.IsArray() || threads->value.Empty()) {
        return dump;
    }
    const rapidjson::Value& list = threads->value;
    rapidjson::SizeType index = 0;
    const auto crashing = document.FindMember("crashing_thread");
    if (crashing != document.MemberEnd() && crashing->value.IsInt64()) {
        const int64_t wanted = crashing->value.GetInt64();
        // Compared as 64-bit before narrowing, so a huge number cannot wrap to a valid index. With
        // 3 threads, 0 to 2 are taken; 3 or -1 leaves the first thread, which exists because an
        // empty list has returned above.
        if (wanted >= 0 && wanted < static_cast<int64_t>(list.Size())) {
            index = static_cast<rapidjson::SizeType>(wanted);
        }
    }
    const rapidjson::Value& thread = list[index];
    if (!thread.IsObject()) {
        return dump;
    }
    const auto frames = thread.FindMember("frames");
    if (frames == thread.MemberEnd() || !frames->value.IsArray()) {
        return dump;
    }
    std::vector<Frame> parsed;
    for (const rapidjson::Value& value : frames->value.GetArray()) {
        // Bounds the frames read, before TopFrameKeys leaves out the skipped ones, so it is much
        // larger than kTopFrames.
        if (parsed.size() >= kMaxFrames) {
            break;
        }
        Frame frame;
        frame.function = StringOf(value, "function");
        frame.module = StringOf(value, "module");
        frame.offset = frame.function.empty() ? StringOf(value, "offset") : std::string();
        frame.file = StringOf(value, "file");
        parsed.push_back(std::move(frame));
    }
    dump.keys = TopFrameKeys(parsed, kTopFrames);
    return dump;
}

// Serves the title as it is, and the key only in normalised form when no frame is usable.
std::string CrashMessage(const rapidjson::Value& record)
{
    return std::string(records::WithoutSystemInformation(StringOf(record, "crash_info")));
}

// The key, and the title it gives where it gives a better one.
std::string KeyAndTitle(const model::Event& event, std::string& title)
{
    std::string key(model::EventKindName(event.kind));
    key += '\n';
    key += event.app;
    // The line break keeps neighbouring parts apart: code 1 with text "23" differs from code 12
    // with text "3".
    const auto add = [&key](const std::string& part) {
        key += '\n';
        key += part;
    };
    switch (event.kind) {
        case model::EventKind::kError: {
            const rapidjson::Document record = ParseObject(event.record);
            add(std::to_string(event.code));
            add(NormaliseText(StringOf(record, "logdata")));
            break;
        }
        case model::EventKind::kCrash: {
            const rapidjson::Document record = ParseObject(event.record);
            const std::vector<std::string> frames =
                TopFrameKeys(ParseFrames(StringOf(record, "backtrace_info")), kTopFrames);
            const std::string message = CrashMessage(record);
            if (frames.empty()) {
                // The words "message" and "frames" mark what follows, so a message that reads like
                // a function name does not share a key with a frame.
                add("message");
                add(NormaliseText(message));
                break;
            }
            add("frames");
            for (const std::string& frame : frames) {
                add(frame);
            }
            // The message enters the title but not the key here, so crashes with different
            // messages and the same top frames stay together. An empty message gives "crash at
            // Parser::Read".
            title = (message.empty() ? std::string("crash") : message) + " at " + frames.front();
            break;
        }
        case model::EventKind::kKillSelf:
            add(std::to_string(event.code));
            break;
        case model::EventKind::kCoreDump: {
            const DumpFrames dump = FramesOfAnalysis(event.analysis);
            // Until then the key is only kind and app; grouping the event again after its analysis
            // gives another fingerprint.
            if (!dump.analysed) {
                break;
            }
            add(dump.signal);
            if (!dump.keys.empty()) {
                add("frames");
                for (const std::string& frame : dump.keys) {
                    add(frame);
                }
            }
            // Gives "SIGSEGV in Parser::Read, agent", or "SIGSEGV in core dump of agent" without
            // frames.
            title = dump.signal + " in " +
                    (dump.keys.empty() ? "core dump of " + event.app
                                       : dump.keys.front() + ", " + event.app);
            break;
        }
        // One issue per program: its title names the program, not the text
        // of whichever event came first (each event keeps its own content).
        case model::EventKind::kLastLog:
            title = "log tail of " + event.app;
            break;
        case model::EventKind::kMemoryMap:
            title = "memory map of " + event.app;
            break;
    }
    return key;
}

}  // namespace

std::string GroupingKey(const model::Event& event)
{
    std::string title;
    return KeyAndTitle(event, title);
}

void GroupEvent(model::Event& event)
{
    std::string title;
    event.fingerprint = text::Sha256Hex(KeyAndTitle(event, title));
    event.groupingVersion = kGroupingVersion;
    // No title from the key leaves the event's present one, as for errors and kill-self events.
    if (!title.empty()) {
        event.title = text::OneLine(title, records::kMaxTitle);
    }
}

}  // namespace grouping
