// Uploads one core dump as the agent would, in a process of its own so that
// its peak memory can be read from outside.
#include <cstdio>
#include <fstream>
#include <string>

#include "ReportError.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vexil_dump_upload DUMP [APPNAME]\n");
        return 2;
    }
    const bool sent = CReportError::SendDumpFile(argv[1], argc > 2 ? argv[2] : "bench");
    // The peak of this process alone (the count is per address space, so a
    // parent's memory does not show in it).
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("%s\n", line.c_str());
        }
    }
    return sent ? 0 : 1;
}
