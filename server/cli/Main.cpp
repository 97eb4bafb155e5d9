/*
 * Picks a command from the first word of the command line and hands the words after it to that
 * command's Run function, whose return value becomes the exit status. The words are copied once
 * into a vector, so a command sees neither the program name nor its own verb. An exception derived
 * from std::exception that a command lets out ends here as one line on stderr and a failed exit. A
 * missing or unknown verb prints the usage text to stderr and exits as wrong usage, while a
 * request for help prints the same text to stdout and succeeds.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"

namespace {

// The caller picks the stream: stdout when the text was asked for, stderr when it goes with an
// error, so that a script reading stdout does not take it for a command's output.
void PrintUsage(std::FILE* out)
{
    std::fputs(
        "usage:\n"
        "  vexil-report serve --listen HOST:PORT --conf FILE --out DIR\n"
        "      receive reports on POST /update (PORT 0 picks a free port); the first\n"
        "      line printed is \"listening on HOST:PORT\"\n"
        "  vexil-report console --conf FILE (--out DIR | --store URL) [--console [ADDR:]PORT]\n"
        "      the web console alone (127.0.0.1:8090 by default), over a store that\n"
        "      servers elsewhere fill; serve --console runs it beside the receiver\n"
        "  vexil-report decode --conf FILE [PATH|-] [--extract DIR]\n"
        "      print the record of an envelope, a request or a kill-self cache file\n"
        "  vexil-report send KIND ...\n"
        "      send a report through the library; KIND is one of\n"
        "        error --errno N TEXT          crash [--host-info] TEXT BACKTRACE\n"
        "        lastlog N                     killself --reason N TEXT\n"
        "        cache-killself --reason N TEXT\n"
        "        replay-killself [PATH]        dump PATH [APPNAME]\n"
        "        meminfo\n"
        "  vexil-report import (--out DIR | --store URL) FILE\n"
        "      load the reports of a reports.jsonl journal into the store\n"
        "  vexil-report prune (--out DIR | --store URL) [--retain-days N] [--max-store-bytes SIZE]\n"
        "      remove events older than N days (90), then the oldest content and events\n"
        "      while the store is larger than SIZE\n"
        "  vexil-report stack CORE [--exe PATH] [--debuginfo DIR]... [--json]\n"
        "      print the signal and each thread's backtrace of an ELF core file\n"
        "  vexil-report check --app-dir DIR\n"
        "      say what stands between an application's reports and the server\n"
        "  vexil-report issues STORE [--since 7d] [--kind K] [--app A] [--host H] [--json]\n"
        "      the issues, newest first (more filters in docs/operations.md)\n"
        "  vexil-report events STORE [--issue N] [--host H] [--kind K] [--json]\n"
        "  vexil-report show STORE eN|iN [--json]\n"
        "      one event (e123) or issue (i45) in full\n"
        "  vexil-report hosts STORE [--json]\n"
        "  vexil-report regroup STORE\n"
        "      apply this version's grouping rules to every stored event\n"
        "STORE is --out DIR (SQLite) or --store URL --blobs DIR (PostgreSQL).\n"
        "FILE holds payload_key = ... as report.conf does; the key is never taken\n"
        "from the command line.\n",
        out);
}

}  // namespace

int main(int argc, char** argv)
{
    // This has to come before args is built: with argc at 1, argv + 2 would lie beyond argv + argc
    // and the range would be invalid.
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string verb = argv[1];
    // For "vexil-report prune --out d" argc is 4 and args holds "--out" and "d". With a verb alone
    // the range is empty, so a command has to cope with no words at all.
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (verb == "serve") {
            return RunServe(args);
        }
        if (verb == "console") {
            return RunConsole(args);
        }
        if (verb == "decode") {
            return RunDecode(args);
        }
        if (verb == "send") {
            return RunSend(args);
        }
        if (verb == "import") {
            return RunImport(args);
        }
        if (verb == "prune") {
            return RunPrune(args);
        }
        if (verb == "stack") {
            return RunStack(args);
        }
        if (verb == "check") {
            return RunCheck(args);
        }
        if (verb == "issues") {
            return RunIssues(args);
        }
        if (verb == "events") {
            return RunEvents(args);
        }
        if (verb == "show") {
            return RunShow(args);
        }
        if (verb == "hosts") {
            return RunHosts(args);
        }
        if (verb == "regroup") {
            return RunRegroup(args);
        }
        if (verb == "help" || verb == "--help" || verb == "-h") {
            PrintUsage(stdout);
            return kExitOk;
        }
    } catch (const std::exception& error) {
        // Reached by what a command does not catch itself, such as an error thrown by a filesystem
        // call. The command's locals have been destroyed by the time this line is printed.
        std::fprintf(stderr, "vexil-report: %s\n", error.what());
        return kExitFailed;
    }
    std::fprintf(stderr, "vexil-report: unknown verb \"%s\"\n", verb.c_str());
    PrintUsage(stderr);
    return kExitUsage;
}
