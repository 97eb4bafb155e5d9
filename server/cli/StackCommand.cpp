/*
 * Reads a core dump from a file or the standard input and prints its stack as text or JSON.
 * RunStack fixes the order: parse the options, start the deadline, load the debuginfod client,
 * restrict which files may be opened, and only then read the dump. The result is bounded, given
 * source lines and written out in one piece. FileView builds the list of permitted paths from the
 * options, and a flag records for StackFilesConfined whether the restriction took effect.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CommandTable.h"
#include "Commands.h"
#include "CoreStack.h"
#include "DebuginfodLookup.h"
#include "ReaderConfinement.h"
#include "SourceContext.h"
#include "StackBounds.h"
#include "StackFormat.h"

namespace cli {

namespace {

// Set once the restriction has succeeded; it stays false with --open-mapped-files or when
// confinement fails.
std::atomic<bool> g_filesConfined{false};

struct StackCommandOptions {
    std::string corePath;  // "-": the core is the standard input
    analysis::StackOptions stack;
    analysis::SourceOptions sources;
    bool json = false;
    bool openMappedFiles = false;
    unsigned timeoutSeconds = 60;
};

// What a debuginfod client may need besides its cache: certificates and the
// resolver's files.
const char* const kNetworkFiles[] = {
    "/etc/ssl",         "/usr/lib/ssl", "/usr/share/ca-certificates",
    "/etc/resolv.conf", "/etc/hosts",   "/etc/nsswitch.conf",
    "/etc/host.conf",   "/etc/gai.conf"};

// Accepts 1 to 86400 seconds, a full day, and leaves seconds untouched on failure. Zero is refused
// because alarm(0) sets no alarm, so there would be no deadline. "10s" fails because parsing stops
// at the "s".
bool ParseTimeout(const std::string& text, unsigned& seconds)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 86400) {
        return false;
    }
    seconds = static_cast<unsigned>(value);
    return true;
}

// An option that lacks its value, or has a bad one, matches no branch and ends in the last one,
// which reports it as unexpected.
bool ParseOptions(const std::vector<std::string>& args, StackCommandOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--exe" && hasValue) {
            options.stack.executable = args[++i];
        } else if (arg == "--debuginfo" && hasValue) {
            options.stack.debugDirs.push_back(args[++i]);
        } else if (arg == "--sources" && hasValue) {
            options.sources.sourceDirs.push_back(args[++i]);
        } else if (arg == "--timeout" && hasValue &&
                   ParseTimeout(args[i + 1], options.timeoutSeconds)) {
            // The condition has already parsed the value without moving i, so it is skipped here.
            ++i;
        } else if (arg == "--" && hasValue && options.corePath.empty()) {
            // Allows a core path that itself begins with two dashes, as in "-- --odd.core".
            options.corePath = args[++i];
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--open-mapped-files") {
            options.openMappedFiles = true;
        } else if (options.corePath.empty() && !arg.empty() &&
                   (arg == "-" || arg.rfind("--", 0) != 0)) {
            // Taken once only: with corePath set, a second path falls through to the error. A lone
            // "-" is let through as the standard input.
            options.corePath = arg;
        } else {
            std::fprintf(stderr, "vexil-report stack: unexpected argument \"%s\"\n", arg.c_str());
            PrintUsageLine("stack", stderr);
            return false;
        }
    }
    if (options.corePath.empty()) {
        PrintUsageLine("stack", stderr);
        return false;
    }
    return true;
}

// What the operator named, and nothing a dump names.
analysis::ReaderFileView FileView(const StackCommandOptions& options)
{
    analysis::ReaderFileView view;
    // The standard input is already open and has no path to permit.
    if (options.corePath != "-") {
        view.readable.push_back(options.corePath);
    }
    if (!options.stack.executable.empty()) {
        view.readable.push_back(options.stack.executable);
    }
    view.readable.insert(view.readable.end(), options.stack.debugDirs.begin(),
                         options.stack.debugDirs.end());
    view.readable.insert(view.readable.end(), options.sources.sourceDirs.begin(),
                         options.sources.sourceDirs.end());
    view.readable.push_back("/usr/lib/debug");
    const std::string cache = analysis::DebuginfodCacheDirectory();
    // Without a cache directory the network files are left out of the view as well, since they
    // serve only the debuginfod client.
    if (!cache.empty()) {
        // Made before the view is fixed: the client could not make it after.
        std::error_code ignored;
        std::filesystem::create_directories(cache, ignored);
        view.writable.push_back(cache);
        view.readable.insert(view.readable.end(), std::begin(kNetworkFiles),
                             std::end(kNetworkFiles));
    }
    return view;
}

// Runs as a signal handler, possibly in the middle of an allocation or a stdio call, so it uses
// only write and _exit, which are async-signal-safe. The length leaves out the terminating zero.
void OnDeadline(int)
{
    static const char message[] = "vexil-report stack: no result within the deadline\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(kExitFailed);
}

}  // namespace

bool StackFilesConfined()
{
    return g_filesConfined;
}

int RunStack(const std::vector<std::string>& args)
{
    StackCommandOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    ::signal(SIGALRM, OnDeadline);
    ::alarm(options.timeoutSeconds);
    // Before the view is fixed: the client library is out of it after.
    if (!analysis::DebuginfodCacheDirectory().empty() && !analysis::LoadDebuginfodClient()) {
        // Only a warning: the stack is still read, without what the client could have fetched.
        std::fprintf(stderr,
                     "vexil-report stack: warning: DEBUGINFOD_URLS is set but the "
                     "debuginfod client library is not installed\n");
    }
    if (!options.openMappedFiles) {
        std::string why;
        if (analysis::ConfineReaderFiles(FileView(options), why)) {
            g_filesConfined = true;
        } else {
            // The command goes on without the restriction and says so, and StackFilesConfined
            // keeps returning false.
            std::fprintf(stderr,
                         "vexil-report stack: warning: %s; files the dump names may be opened\n",
                         why.c_str());
        }
    }
    if (options.corePath == "-") {
        options.stack.coreFd = 0;
    }
    analysis::CoreStack stack;
    std::string error;
    const std::string name = options.corePath == "-" ? "the dump" : options.corePath;
    if (!analysis::ReadCoreStack(name, options.stack, stack, error)) {
        std::fprintf(stderr, "vexil-report stack: %s\n", error.c_str());
        return kExitFailed;
    }
    // Bounding comes first, so source lines are looked up only for what will be printed.
    analysis::CoreStack bounded = analysis::BoundStack(stack);
    analysis::AddSourceContext(bounded, options.sources);
    const std::string text =
        options.json ? analysis::StackJson(bounded) + "\n" : analysis::StackText(bounded);
    // fwrite may just fill the buffer, so a full disk or a closed pipe can show up only at the
    // flush; both are checked before success is reported.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace cli
