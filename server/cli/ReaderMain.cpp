// vexil-core-reader: `vexil-report stack` alone, the program the server runs
// for every dump it reads. It loads only what reading a core needs, so that
// its start costs a few milliseconds rather than the whole server's
// libraries (store, HTTP, TLS, alerts).
#include <cstdio>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"

namespace cli {

// The one usage line of this program; the command table, with the server's
// settings and their libraries, stays in vexil-report.
void PrintUsageLine(const std::string& name, std::FILE* out)
{
    std::fprintf(out,
                 "usage: vexil-core-reader %s CORE [OPTION]... (the options of "
                 "\"vexil-report stack\", which see)\n",
                 name.c_str());
}

}  // namespace cli

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "stack") {
        cli::PrintUsageLine("stack", stderr);
        return cli::kExitUsage;
    }
    args.erase(args.begin());
    return cli::RunStack(args);
}
