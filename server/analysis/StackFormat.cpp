/*
 * Renders a CoreStack as compact JSON for storage and as text for an operator. StackJson streams
 * through one rapidjson writer, which Frame and Member share, so keys and values must be written
 * in strict alternation and every object and array closed. StackText appends to one string, with
 * Location and ContextText supplying parts of a frame. Both walk the threads in stored order and
 * cut long texts at kMaxText, but the JSON path makes them valid UTF-8 and the text path makes
 * them printable.
 */
#include "StackFormat.h"

#include <cinttypes>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "TextSafety.h"

namespace analysis {

namespace {

// Far above any real path or demangled name; a hostile one is cut here.
constexpr size_t kMaxText = 4096;

// Addresses go into the JSON as strings, because readers that hold numbers as doubles are exact
// only up to 2^53. The longest result, "0x" with 16 digits and the NUL, takes 19 of the 24 bytes.
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Must be called while an object is open. The size is passed along, so a NUL inside the value does
// not end it early.
void Member(JsonWriter& writer, const char* name, const std::string& value)
{
    const std::string safe = text::ValidUtf8(value, kMaxText);
    writer.Key(name);
    writer.String(safe.c_str(), static_cast<rapidjson::SizeType>(safe.size()));
}

void Frame(JsonWriter& writer, const StackFrame& frame)
{
    writer.StartObject();
    Member(writer, "pc", Hex(frame.pc));
    if (!frame.module.empty()) {
        Member(writer, "module", frame.module);
    }
    // A flag decides, since 0 is a valid offset and cannot stand for "unknown".
    if (frame.hasOffset) {
        Member(writer, "offset", Hex(frame.offset));
    }
    if (!frame.function.empty()) {
        Member(writer, "function", frame.function);
    }
    if (!frame.file.empty()) {
        Member(writer, "file", frame.file);
        // A line number is written only together with its file, and only when positive, as lines
        // count from 1.
        if (frame.line > 0) {
            writer.Key("line");
            writer.Int(frame.line);
        }
    }
    if (frame.context.firstLine > 0 && !frame.context.lines.empty()) {
        writer.Key("context");
        writer.StartObject();
        writer.Key("first_line");
        writer.Int(frame.context.firstLine);
        writer.Key("lines");
        writer.StartArray();
        for (const std::string& line : frame.context.lines) {
            const std::string safe = text::ValidUtf8(line, kMaxText);
            writer.String(safe.c_str(), static_cast<rapidjson::SizeType>(safe.size()));
        }
        writer.EndArray();
        Member(writer, "origin", frame.context.origin);
        writer.EndObject();
    }
    writer.EndObject();
}

// The build IDs of modules in the frames whose debug information was not
// found: what a later read might find.
std::vector<std::string> MissingDebug(const CoreStack& stack)
{
    // The cap bounds both the stored list and the linear search for duplicates below. Several
    // frames in one module give one entry, in order of first appearance.
    constexpr size_t kMaxMissing = 32;
    std::vector<std::string> missing;
    for (const StackThread& thread : stack.threads) {
        for (const StackFrame& frame : thread.frames) {
            if (frame.symbolised || frame.buildId.empty() || missing.size() >= kMaxMissing) {
                continue;
            }
            bool seen = false;
            for (const std::string& id : missing) {
                seen = seen || id == frame.buildId;
            }
            if (!seen) {
                missing.push_back(frame.buildId);
            }
        }
    }
    return missing;
}

void ContextText(std::string& text, const StackFrame& frame)
{
    for (size_t i = 0; i < frame.context.lines.size(); ++i) {
        const int number = frame.context.firstLine + static_cast<int>(i);
        char head[32];
        std::snprintf(head, sizeof head, "      %s%6d  ", number == frame.line ? ">" : " ", number);
        text += head;
        text += text::Printable(frame.context.lines[i], kMaxText);
        text += "\n";
    }
}

// Gives "module+0x1136", or just one half when the other is unknown. An empty result tells
// StackText to leave out " in ".
std::string Location(const StackFrame& frame)
{
    std::string text;
    if (!frame.module.empty()) {
        text = text::Printable(frame.module, kMaxText);
    }
    if (frame.hasOffset) {
        text += "+" + Hex(frame.offset);
    }
    return text;
}

}  // namespace

std::string StackJson(const CoreStack& stack)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    // Signal 0 means that no signal ended the process. The JSON then has no such member, while
    // StackText says so in words.
    if (stack.signal != 0) {
        writer.Key("signal");
        writer.Int(stack.signal);
        const std::string name = SignalName(stack.signal);
        if (!name.empty()) {
            Member(writer, "signal_name", name);
        }
    }
    if (stack.hasFaultAddress) {
        Member(writer, "fault_address", Hex(stack.faultAddress));
    }
    if (!stack.program.empty()) {
        Member(writer, "program", stack.program);
    }
    if (!stack.arguments.empty()) {
        Member(writer, "args", stack.arguments);
    }
    if (!stack.executable.empty()) {
        Member(writer, "executable", stack.executable);
    }
    // This is an index into the "threads" array below, not a tid, so that array must keep the
    // order of stack.threads and skip none.
    if (stack.crashingThread >= 0) {
        writer.Key("crashing_thread");
        writer.Int(stack.crashingThread);
    }
    // Written even when there are no threads: the sandbox's Verdict rejects a result without a
    // "threads" array.
    writer.Key("threads");
    writer.StartArray();
    for (const StackThread& thread : stack.threads) {
        writer.StartObject();
        writer.Key("tid");
        writer.Int(thread.tid);
        if (!thread.name.empty()) {
            Member(writer, "name", thread.name);
        }
        writer.Key("frames");
        writer.StartArray();
        for (const StackFrame& frame : thread.frames) {
            Frame(writer, frame);
        }
        writer.EndArray();
        if (thread.framesOmitted > 0) {
            writer.Key("frames_omitted");
            writer.Uint64(thread.framesOmitted);
        }
        if (!thread.unwindError.empty()) {
            Member(writer, "unwind_error", thread.unwindError);
        }
        writer.EndObject();
    }
    writer.EndArray();
    if (stack.threadsOmitted > 0) {
        writer.Key("threads_omitted");
        writer.Uint64(stack.threadsOmitted);
    }
    const std::vector<std::string> missing = MissingDebug(stack);
    if (!missing.empty()) {
        writer.Key("missing_debug");
        writer.StartArray();
        for (const std::string& id : missing) {
            writer.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
        }
        writer.EndArray();
    }
    writer.EndObject();
    // Built from the buffer's size, so the copy does not depend on finding a terminator.
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string StackText(const CoreStack& stack)
{
    std::string text;
    // Drops the whole line when the value is empty, so the callers below need no checks of their
    // own.
    const auto line = [&](const std::string& label, const std::string& value) {
        if (!value.empty()) {
            text += label + text::Printable(value, kMaxText) + "\n";
        }
    };
    line("program:    ", stack.program);
    line("command:    ", stack.arguments);
    line("executable: ", stack.executable);
    if (stack.signal != 0) {
        std::string signal = std::to_string(stack.signal);
        const std::string name = SignalName(stack.signal);
        if (!name.empty()) {
            signal += " (" + name + ")";
        }
        // In the text the fault address appears only beside a signal; StackJson writes it whenever
        // it is known.
        if (stack.hasFaultAddress) {
            signal += ", fault address " + Hex(stack.faultAddress);
        }
        line("signal:     ", signal);
    } else {
        line("signal:     ", "none (a dump of a running process)");
    }
    for (size_t i = 0; i < stack.threads.size(); ++i) {
        const StackThread& thread = stack.threads[i];
        text += "\nthread " + std::to_string(thread.tid);
        if (!thread.name.empty()) {
            text += " \"" + text::Printable(thread.name, kMaxText) + "\"";
        }
        // A crashingThread of -1 matches no index, so no thread is marked.
        if (static_cast<int>(i) == stack.crashingThread) {
            text += " (crashed)";
        }
        text += "\n";
        for (size_t n = 0; n < thread.frames.size(); ++n) {
            const StackFrame& frame = thread.frames[n];
            char head[48];
            // Padding keeps the columns aligned. A full line reads "  #0   0x0000000000401136 main
            // in app+0x1136 at src/main.c:42". Even a 20-digit frame number fits the 48 bytes.
            std::snprintf(head, sizeof head, "  #%-3zu 0x%016" PRIx64 " ", n, frame.pc);
            text += head;
            text += frame.function.empty() ? "??" : text::Printable(frame.function, kMaxText);
            const std::string where = Location(frame);
            if (!where.empty()) {
                text += " in " + where;
            }
            if (!frame.file.empty()) {
                text += " at " + text::Printable(frame.file, kMaxText);
                if (frame.line > 0) {
                    text += ":" + std::to_string(frame.line);
                }
            }
            text += "\n";
            ContextText(text, frame);
        }
        // The counts of what was left out are printed, so that a shortened trace is not taken for
        // a complete one.
        if (thread.framesOmitted > 0) {
            text += "  (" + std::to_string(thread.framesOmitted) + " more frames not shown)\n";
        }
        if (!thread.unwindError.empty()) {
            text += "  (" + text::Printable(thread.unwindError, kMaxText) + ")\n";
        }
    }
    if (stack.threadsOmitted > 0) {
        text += "\n(" + std::to_string(stack.threadsOmitted) + " more threads not shown)\n";
    }
    return text;
}

}  // namespace analysis
