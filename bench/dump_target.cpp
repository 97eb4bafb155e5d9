// A process to take real core dumps of: fills the given number of MiB of heap
// with content shaped like a busy (or, with "idle", a mostly idle) agent's,
// says so on stdout, then waits; with a third argument N, in N threads (the
// others wait too).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchData.h"

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
    const bool idle = argc > 2 && std::string(argv[2]) == "idle";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    std::vector<std::thread> waiting;
    for (int i = 1; i < threads && i < 64; ++i) {
        waiting.emplace_back([] { pause(); });
    }
    static std::string image;
    image = bench::MakeDump(idle ? bench::DumpKind::kIdle : bench::DumpKind::kMixed, mib << 20, 7);
    std::printf("ready %zu\n", image.size());
    std::fflush(stdout);
    pause();
    return 0;
}
