// vexil-agent-tool: the library's calls and the settings check from the
// command line, apart from the server so that the server carries neither
// the library nor the stand-in of the agent's libraries.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ToolCommands.h"
#include "ToolHelp.h"

namespace {

bool IsHelp(const std::string& arg)
{
    return arg == "--help" || arg == "-h";
}

// check takes --help anywhere; send's operands are texts, so only first.
bool AsksForHelp(const std::string& command, const std::vector<std::string>& args)
{
    if (!args.empty() && IsHelp(args[0])) {
        return true;
    }
    if (command == "check") {
        for (const std::string& arg : args) {
            if (arg == "--help") {
                return true;
            }
        }
    }
    return false;
}

int Run(const std::string& command, const std::vector<std::string>& args)
{
    if (command == "send") {
        return agent::RunSend(args);
    }
    return agent::RunCheck(args);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintToolCommandList(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "help" || IsHelp(command)) {
        if (args.empty() || !PrintToolCommandHelp(args[0], stdout)) {
            PrintToolHelp(stdout);
        }
        return kExitOk;
    }
    if (command == "--version" || command == "version") {
        std::printf("vexil-agent-tool %s\n", VEXIL_VERSION);
        return kExitOk;
    }
    if (command != "send" && command != "check") {
        std::fprintf(stderr, "vexil-agent-tool: unknown command \"%s\"\n", command.c_str());
        PrintToolCommandList(stderr);
        return kExitUsage;
    }
    if (AsksForHelp(command, args)) {
        PrintToolCommandHelp(command, stdout);
        return kExitOk;
    }
    try {
        return Run(command, args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vexil-agent-tool: %s\n", error.what());
        return kExitFailed;
    }
}
