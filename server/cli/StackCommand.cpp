#include <cstdio>

#include "CommandTable.h"
#include "Commands.h"
#include "CoreStack.h"
#include "StackFormat.h"

namespace cli {

namespace {

struct StackCommandOptions {
    std::string corePath;
    analysis::StackOptions stack;
    bool json = false;
};

bool ParseOptions(const std::vector<std::string>& args, StackCommandOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--exe" && hasValue) {
            options.stack.executable = args[++i];
        } else if (arg == "--debuginfo" && hasValue) {
            options.stack.debugDirs.push_back(args[++i]);
        } else if (arg == "--" && hasValue && options.corePath.empty()) {
            options.corePath = args[++i];
        } else if (arg == "--json") {
            options.json = true;
        } else if (options.corePath.empty() && !arg.empty() && arg.rfind("--", 0) != 0) {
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

}  // namespace

int RunStack(const std::vector<std::string>& args)
{
    StackCommandOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    analysis::CoreStack stack;
    std::string error;
    if (!analysis::ReadCoreStack(options.corePath, options.stack, stack, error)) {
        std::fprintf(stderr, "vexil-report stack: %s\n", error.c_str());
        return kExitFailed;
    }
    const std::string text =
        options.json ? analysis::StackJson(stack) + "\n" : analysis::StackText(stack);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace cli
