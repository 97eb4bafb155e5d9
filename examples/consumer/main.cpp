// Sends one error report, as an agent's process would, and prints the result.
//
//   vexil-consumer [TEXT [ERRNO]]
//
// The report server and the payload key come from the deployment settings
// (<application directory>/conf/report.conf; VEXIL_APP_DIR names the
// application directory).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vexil/ReportError.h>

#include "vexilCommon/Config.h"

int main(int argc, char** argv)
{
    const std::string text = argc > 1 ? argv[1] : "vexil-consumer: example error report";
    const long errNo = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;

    // The library reads the host's identity from the agent's configuration
    // object, which the agent creates before it reports.
    if (CSingleton<CConfig>::NewInstance() == nullptr) {
        std::fprintf(stderr, "vexil-consumer: no configuration object\n");
        return 2;
    }

    const bool sent = CReportError::SendErrInfo(text, static_cast<CReportError::_enErrNo>(errNo));
    std::printf("SendErrInfo(\"%s\", %ld): %s\n", text.c_str(), errNo, sent ? "true" : "false");
    return sent ? 0 : 1;
}
