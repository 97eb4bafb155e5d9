/*
 * Reads backtrace text from glibc, gdb or the sanitizers into frames, and reduces those to a few
 * stable keys that name where the fault happened. ParseFrames tries both line formats on each line
 * and drops what fits neither. TopFrameKeys then starts below the signal handler, skips C library
 * and reporting frames, and builds keys from function names, or from module and offset where there
 * is no name. Raw addresses and line numbers are dropped on the way, as they change between runs
 * and builds.
 */
#include "FrameParser.h"

#include <algorithm>

namespace grouping {
namespace {

constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kSignalSearchFrames = 32;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view Trim(std::string_view text)
{
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7F would otherwise be
    // negative and be trimmed as blanks.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    return text;
}

// "0x" and at least one hex digit, the whole text.
bool IsHexNumber(std::string_view text)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    return std::all_of(text.begin() + 2, text.end(), IsHexDigit);
}

std::string_view BaseName(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "file.cpp:12" or "file.cpp:12:3" -> "file.cpp".
std::string_view WithoutLineNumber(std::string_view file)
{
    // Two rounds at most, for column and line: "file.cpp:12:3" loses ":3" and then ":12". A tail
    // that isn't all digits stops the loop, so other colons in a path stay.
    for (int i = 0; i < 2; ++i) {
        const size_t colon = file.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == file.size()) {
            break;
        }
        const std::string_view tail = file.substr(colon + 1);
        if (!std::all_of(tail.begin(), tail.end(), IsDigit)) {
            break;
        }
        file = file.substr(0, colon);
    }
    return file;
}

// The position of the bracket that closes the one at text[open], or npos.
size_t MatchingClose(std::string_view text, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The end of a function name: the first blank outside brackets.
size_t FunctionNameEnd(std::string_view text)
{
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Blanks inside brackets belong to the name: in "Map<int, int>::get (this=0x1)" the one
        // after the comma is at depth 1, so the name ends at 18, before the arguments.
        if (c == '(' || c == '<' || c == '[' || c == '{') {
            // A closing bracket at depth 0 is ignored, so the '>' of "operator->" can't push the
            // depth below zero and hide the blank that follows.
            ++depth;
        } else if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

// glibc: "module(function+0x2a) [0x...]", "module(+0x2a) [0x...]", "[0x...]".
bool ParseGlibcLine(std::string_view line, Frame& frame)
{
    // Each refusal comes before the first write to frame, so a line that doesn't fit leaves it
    // untouched.
    if (!EndsWith(line, "]")) {
        return false;
    }
    const size_t bracket = line.rfind('[');
    if (bracket == std::string_view::npos ||
        !IsHexNumber(line.substr(bracket + 1, line.size() - bracket - 2))) {
        return false;
    }
    const std::string_view head = Trim(line.substr(0, bracket));
    if (head.empty()) {
        return true;  // an address alone
    }
    const size_t open = head.find('(');
    // Without a bracketed part the head must be a single word, taken as the module. Ordinary text
    // that happens to end in a bracketed address contains blanks and is refused.
    if (open == std::string_view::npos || head.back() != ')') {
        if (head.find(' ') != std::string_view::npos) {
            return false;
        }
        frame.module = std::string(head);
        return true;
    }
    frame.module = std::string(head.substr(0, open));
    const std::string_view inner = head.substr(open + 1, head.size() - open - 2);
    // The last '+' is the one before the offset, since a name may hold one itself: "operator+(A,
    // A)+0x1a" splits into "operator+(A, A)" and "0x1a".
    const size_t plus = inner.rfind('+');
    const std::string_view function =
        plus == std::string_view::npos ? inner : inner.substr(0, plus);
    const std::string_view offset =
        plus == std::string_view::npos ? std::string_view() : inner.substr(plus + 1);
    if (!offset.empty() && !IsHexNumber(offset)) {
        // Not an offset: the whole inside is the name.
        frame.function = std::string(inner);
        return true;
    }
    frame.function = std::string(function);
    // The offset is kept only for a nameless frame, where TopFrameKeys needs it to form a key.
    if (function.empty()) {
        frame.offset = std::string(offset);
    }
    return true;
}

// gdb: "#N [0x... in ]function[ (args)][ at file:line| from module]";
// the sanitizers: "#N 0x... in function file:line:col" or "(module+0x...)".
bool ParseNumberedLine(std::string_view line, Frame& frame)
{
    if (line.size() < 2 || line[0] != '#' || !IsDigit(line[1])) {
        return false;
    }
    size_t at = 1;
    while (at < line.size() && IsDigit(line[at])) {
        ++at;
    }
    std::string_view rest = Trim(line.substr(at));
    // The address is skipped, not stored. The word "in" is optional after it, and a line without
    // an address starts with the function at once.
    if (StartsWith(rest, "0x")) {
        const size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) {
            return true;  // an address alone
        }
        rest = Trim(rest.substr(blank));
        if (StartsWith(rest, "in ")) {
            rest = Trim(rest.substr(3));
        }
    }
    if (StartsWith(rest, "<signal handler called>")) {
        frame.function = "<signal handler called>";
        return true;
    }
    // "(module+0x...)" alone names no function; "(anonymous namespace)::f" does.
    const bool noName = StartsWith(rest, "(") && !StartsWith(rest, "(anonymous namespace)");
    const size_t nameEnd = noName ? 0 : FunctionNameEnd(rest);
    frame.function = std::string(rest.substr(0, nameEnd));
    if (frame.function == "??") {
        frame.function.clear();
    }
    rest = Trim(rest.substr(nameEnd));
    // Brackets here hold either gdb's arguments or a sanitizer's module. A hex number after the
    // last '+' and no blank inside mark the module: "(/lib/x.so+0x1a2b)" gives "/lib/x.so" and,
    // without a function name, the offset "0x1a2b".
    if (StartsWith(rest, "(")) {
        const size_t close = MatchingClose(rest, 0);
        const std::string_view inside =
            close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
        const size_t plus = inside.rfind('+');
        if (plus != std::string_view::npos && IsHexNumber(inside.substr(plus + 1)) &&
            inside.find(' ') == std::string_view::npos) {
            frame.module = std::string(inside.substr(0, plus));  // (module+0x...)
            if (frame.function.empty()) {
                frame.offset = std::string(inside.substr(plus + 1));
            }
        }
        // When the bracket never closes, as in a line cut at the length limit, the rest is dropped
        // so that pieces of arguments aren't taken for a file.
        rest = close == std::string_view::npos ? std::string_view() : Trim(rest.substr(close + 1));
    }
    if (StartsWith(rest, "at ")) {
        frame.file = std::string(WithoutLineNumber(Trim(rest.substr(3))));
    } else if (StartsWith(rest, "from ")) {
        // What remains without "at" or "from" is the sanitizer form: "main.cpp:12:3 (app+0x10)"
        // gives the file "main.cpp" and the module "app".
        frame.module = std::string(Trim(rest.substr(5)));
    } else if (!rest.empty() && rest.front() != '(') {
        const std::string_view word = rest.substr(0, rest.find(' '));
        frame.file = std::string(WithoutLineNumber(word));
        rest = Trim(rest.substr(word.size()));
        if (StartsWith(rest, "(") && EndsWith(rest, ")")) {
            const std::string_view inside = rest.substr(1, rest.size() - 2);
            const size_t plus = inside.rfind('+');
            if (plus != std::string_view::npos && IsHexNumber(inside.substr(plus + 1))) {
                frame.module = std::string(inside.substr(0, plus));
            }
        }
    }
    return true;
}

bool IsGdbThreadHeader(std::string_view line)
{
    return StartsWith(line, "Thread ") && line.size() > 7 && IsDigit(line[7]);
}

bool IsCLibraryModule(std::string_view module)
{
    const std::string_view name = BaseName(module);
    // Compared with the file name alone, so the directory doesn't matter. The dot or dash in
    // entries such as "libm.so" and "libm-" keeps a library like "libmine.so" from matching.
    static constexpr std::string_view kPrefixes[] = {"libc.so", "libc-",  "libpthread", "ld-linux",
                                                     "ld-2.",   "libdl.", "libdl-",     "librt.",
                                                     "libm.so", "libm-",  "linux-vdso"};
    for (const std::string_view prefix : kPrefixes) {
        if (StartsWith(name, prefix)) {
            return true;
        }
    }
    return false;
}

// gdb names glibc's own sources relative to its build tree.
bool IsCLibraryFile(std::string_view file)
{
    if (file.find("sysdeps/") != std::string_view::npos) {
        return true;
    }
    static constexpr std::string_view kDirectories[] = {"nptl/",   "stdlib/", "string/", "signal/",
                                                        "posix/",  "csu/",    "assert/", "libio/",
                                                        "malloc/", "elf/",    "misc/",   "debug/"};
    std::string_view path = file;
    while (StartsWith(path, "./") || StartsWith(path, "../")) {
        path.remove_prefix(path.find('/') + 1);
    }
    // Without a leading "./" or "../" the path isn't taken as glibc's, so a program's own
    // "string/util.cpp" is kept while "./string/util.c" is skipped.
    if (path.size() == file.size()) {
        return false;
    }
    for (const std::string_view directory : kDirectories) {
        if (StartsWith(path, directory)) {
            return true;
        }
    }
    return false;
}

bool IsCLibraryFunction(std::string_view function)
{
    static constexpr std::string_view kNames[] = {
        "abort",        "raise",         "gsignal",
        "pthread_kill", "__assert_fail", "__assert_fail_base",
        "_start",       "start_thread",  "clone",
        "clone3",       "__clone",       "__clone3",
        "__restore_rt", "memcpy",        "memmove",
        "memset",       "memcmp",        "strlen",
        "strcmp",       "strncmp",       "strcpy",
        "strchr",       "malloc",        "free",
        "realloc",      "calloc",        "__cxa_finalize",
        "exit",         "_exit"};
    // These names must match in full, so "free" doesn't hide a program's "freeList". The prefixes
    // further down cover whole families of internal names instead.
    for (const std::string_view name : kNames) {
        if (function == name) {
            return true;
        }
    }
    static constexpr std::string_view kPrefixes[] = {
        "__GI_", "__libc_", "__pthread_", "__nptl_",     "_dl_",
        "__mem", "__str",   "__GI___",    "__sigaction", "__kernel_"};
    for (const std::string_view prefix : kPrefixes) {
        if (StartsWith(function, prefix)) {
            return true;
        }
    }
    return false;
}

// The agent's own reporting and signal handling, above the fault.
bool IsReportingFunction(std::string_view function)
{
    std::string lower(function.substr(0, kMaxKeyBytes));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    static constexpr std::string_view kParts[] = {
        "createbacktrace", "sendcrashinfo", "signalhandler", "signal_handler",   "sighandler",
        "sig_handler",     "crashhandler",  "crash_handler", "backtrace_symbols"};
    // Matched anywhere in the name and without case, so classes, namespaces and parameters around
    // it don't matter: "Foo::SignalHandler(int)" matches "signalhandler".
    for (const std::string_view part : kParts) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    // "backtrace" has to be the whole key, because as a part it would also hide program functions
    // that merely contain the word.
    return FunctionKey(function) == "backtrace";
}

// Removes every " [clone ...]" and "[abi:...]" part.
std::string WithoutBracketedTags(std::string_view function)
{
    std::string name(function);
    for (const std::string_view tag : {std::string_view(" [clone "), std::string_view("[abi:")}) {
        size_t at = 0;
        // The position isn't advanced after an erase, since the following text has moved there and
        // may begin with another tag. A tag that never closes is left in the name.
        while ((at = name.find(tag, at)) != std::string::npos) {
            const size_t close = name.find(']', at);
            if (close == std::string::npos) {
                break;
            }
            name.erase(at, close + 1 - at);
        }
    }
    return name;
}

}  // namespace

std::vector<Frame> ParseFrames(std::string_view backtrace)
{
    std::vector<Frame> frames;
    size_t start = 0;
    while (start < backtrace.size() && frames.size() < kMaxFrames) {
        size_t end = backtrace.find('\n', start);
        if (end == std::string_view::npos) {
            end = backtrace.size();
        }
        // An overlong line is cut for parsing only; start moves past the whole line, so its tail
        // isn't read as a further frame.
        const std::string_view line =
            Trim(backtrace.substr(start, std::min(end - start, kMaxLineBytes)));
        start = end + 1;
        // Either mark ends the backtrace, and the text after it is not searched for frames.
        if (StartsWith(line, "tid=") || line.find("Host Ip List:") != std::string_view::npos) {
            break;
        }
        // Only the first thread that yields frames is read. A header before any frame is passed
        // over, and the next one after a frame ends the loop, so stacks of different threads never
        // mix.
        if (IsGdbThreadHeader(line)) {
            if (!frames.empty()) {
                break;
            }
            continue;
        }
        Frame frame;
        // The numbered form goes first. It refuses a line before writing to frame, so the glibc
        // parser starts with an empty one.
        if (ParseNumberedLine(line, frame) || ParseGlibcLine(line, frame)) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

// Gives one key to the variants of a function: "ns::f(int) const [clone .cold]" loses the tag,
// then " const", then "(int)", and becomes "ns::f". Overloads therefore share a key.
std::string FunctionKey(std::string_view function)
{
    std::string name = WithoutBracketedTags(Trim(function));
    // Qualifiers after the parameter list.
    for (bool again = true; again;) {
        // Qualifiers can be stacked, as in "f() const &", so passes repeat until one removes
        // nothing.
        again = false;
        for (const std::string_view suffix :
             {std::string_view(" const"), std::string_view(" volatile"), std::string_view(" &&"),
              std::string_view(" &"), std::string_view("&&"), std::string_view("&"),
              std::string_view(" noexcept")}) {
            // A suffix without a leading blank counts only right after ')', which keeps
            // "operator&&" and "operator&" whole. The size check keeps the index before the suffix
            // from running below zero.
            if (EndsWith(name, suffix) && name.size() > suffix.size() &&
                (name[name.size() - suffix.size() - 1] == ')' || suffix[0] == ' ')) {
                name.resize(name.size() - suffix.size());
                again = true;
            }
        }
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
    }
    // The parameter list, unless the name is operator() itself.
    if (!name.empty() && name.back() == ')') {
        int depth = 0;
        size_t open = std::string::npos;
        // Searching from the end finds the bracket that opens the last group, past nested ones:
        // "f(int (*)(char))" is cut right after "f", and the brackets of a leading "(anonymous
        // namespace)" aren't touched.
        for (size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') {
                ++depth;
            } else if (name[i] == '(' && --depth == 0) {
                open = i;
                break;
            }
        }
        // "operator()" stays as it is, while "operator()(int)" loses only its second pair. A name
        // that is one bracketed group from its start is kept too, as cutting it would leave
        // nothing.
        if (open != std::string::npos && open > 0 &&
            !EndsWith(std::string_view(name).substr(0, open), "operator")) {
            name.resize(open);
        }
    }
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    if (name.size() > kMaxKeyBytes) {
        name.resize(kMaxKeyBytes);
    }
    return name;
}

bool IsSignalTrampoline(const Frame& frame)
{
    return frame.function == "<signal handler called>" || frame.function == "__restore_rt" ||
           frame.function == "__kernel_rt_sigreturn";
}

// One sign is enough, since a frame may carry only a module, a file or a function, depending on
// the format it came from.
bool IsSkippedFrame(const Frame& frame)
{
    return IsCLibraryModule(frame.module) || IsCLibraryFile(frame.file) ||
           IsCLibraryFunction(frame.function) || IsReportingFunction(frame.function) ||
           IsSignalTrampoline(frame);
}

std::vector<std::string> TopFrameKeys(const std::vector<Frame>& frames, size_t count)
{
    size_t first = 0;
    // The loop doesn't stop at the first trampoline, so the last one within the search range wins:
    // with trampolines at 3 and 7, keys start from frame 8. Frames above it belong to the handler,
    // not to the fault. Without a trampoline, keys start from frame 0.
    for (size_t i = 0; i < frames.size() && i < kSignalSearchFrames; ++i) {
        if (IsSignalTrampoline(frames[i])) {
            first = i + 1;
        }
    }
    std::vector<std::string> keys;
    for (size_t i = first; i < frames.size() && keys.size() < count; ++i) {
        const Frame& frame = frames[i];
        if (IsSkippedFrame(frame)) {
            continue;
        }
        // A frame with neither a function nor both module and offset adds no key and doesn't use
        // up the count, so the result can be shorter than asked for, or empty.
        if (!frame.function.empty()) {
            std::string key = FunctionKey(frame.function);
            if (!key.empty()) {
                keys.push_back(std::move(key));
            }
        } else if (!frame.module.empty() && !frame.offset.empty()) {
            // The directory is left out, so the same library installed elsewhere gives the same
            // key, such as "libfoo.so+0x2a".
            std::string key = std::string(BaseName(frame.module)) + "+" + frame.offset;
            if (key.size() > kMaxKeyBytes) {
                key.resize(kMaxKeyBytes);
            }
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

}  // namespace grouping
