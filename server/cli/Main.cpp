/*
 * Turns the command line into a call of one Run function and its result into the process's exit
 * status. Help and version requests are answered first, then the verb is looked up in kVerbs and
 * its runner gets the arguments after it. A missing or unknown verb prints the command list on
 * stderr and ends as wrong usage.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"

namespace cli {

namespace {

using Runner = int (*)(const std::vector<std::string>&);

struct Verb {
    const char* name;
    Runner run;
};

// Every command of CommandTable.cpp, in its order.
const Verb kVerbs[] = {
    {"serve", RunServe},     {"console", RunConsole},     {"decode", RunDecode},
    {"send", RunSend},       {"import", RunImport},       {"prune", RunPrune},
    {"stack", RunStack},     {"check", RunCheck},         {"issues", RunIssues},
    {"events", RunEvents},   {"show", RunShow},           {"hosts", RunHosts},
    {"regroup", RunRegroup}, {"reanalyse", RunReanalyse}, {"triage", RunTriage},
    {"user", RunUser},
};

bool IsHelp(const std::string& arg)
{
    return arg == "--help" || arg == "-h";
}

// `vexil-report COMMAND --help`: the first argument, or --help anywhere
// among the options (never a value of send's, which are texts).
bool AsksForHelp(const std::string& verb, const std::vector<std::string>& args)
{
    if (!args.empty() && IsHelp(args[0])) {
        return true;
    }
    if (verb == "send") {
        return false;
    }
    for (const std::string& arg : args) {
        // Past the first argument the long form alone counts; a later -h is passed on to the
        // command.
        if (arg == "--help") {
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv)
{
    if (argc < 2) {
        cli::PrintCommandList(stderr);
        return cli::kExitUsage;
    }
    const std::string verb = argv[1];
    // With no argument after the verb both pointers are equal and the vector is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "help" || cli::IsHelp(verb)) {
        // "help prune" shows that command's help; an unknown name gives the full help, still with
        // kExitOk.
        const cli::CommandHelp* command = args.empty() ? nullptr : cli::FindCommand(args[0]);
        if (command != nullptr) {
            cli::PrintCommandHelp(*command, stdout);
        } else {
            cli::PrintFullHelp(stdout);
        }
        return cli::kExitOk;
    }
    if (verb == "--version" || verb == "version") {
        std::printf("vexil-report %s\n", VEXIL_VERSION);
        return cli::kExitOk;
    }
    for (const cli::Verb& known : cli::kVerbs) {
        if (verb != known.name) {
            continue;
        }
        if (cli::AsksForHelp(verb, args)) {
            // The result is dereferenced unchecked, so a name added to kVerbs must be in the
            // command table too.
            cli::PrintCommandHelp(*cli::FindCommand(verb), stdout);
            return cli::kExitOk;
        }
        // Standard exceptions that leave a command end here as one line on stderr and kExitFailed.
        try {
            return known.run(args);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "vexil-report: %s\n", error.what());
            return cli::kExitFailed;
        }
    }
    std::fprintf(stderr, "vexil-report: unknown command \"%s\"\n", verb.c_str());
    cli::PrintCommandList(stderr);
    return cli::kExitUsage;
}
