// vexil-core-reader: `vexil-report stack` alone, the program the server runs
// for every dump it reads. It loads only what reading a core needs, so that
// its start costs a few milliseconds rather than the whole server's
// libraries (store, HTTP, TLS, alerts).
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "stack") {
        std::fprintf(stderr,
                     "usage: vexil-core-reader stack CORE [OPTION]... (the options of "
                     "\"vexil-report stack\", which see)\n");
        return cli::kExitUsage;
    }
    args.erase(args.begin());
    return cli::RunStack(args);
}
