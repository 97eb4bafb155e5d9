// Uploads one core dump as the agent would, in a process of its own so that
// its peak memory can be read from outside.
#include <cstdio>
#include <string>

#include "ReportError.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vexil_dump_upload DUMP [APPNAME]\n");
        return 2;
    }
    const bool sent = CReportError::SendDumpFile(argv[1], argc > 2 ? argv[2] : "bench");
    return sent ? 0 : 1;
}
