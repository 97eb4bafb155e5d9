#include <stdlib.h>
#include <unistd.h>

#include <climits>

#include "vexilCommon/HostInfo.h"

namespace host_info {
namespace {

// The program's directory as the agent's utility library defines it:
// VEXIL_APP_DIR when set, else the directory of /proc/self/exe.
std::string ApplicationDirectory()
{
    const char* overridden = getenv("VEXIL_APP_DIR");
    if (overridden != nullptr && *overridden != '\0') {
        return overridden;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
        return {};
    }
    const std::string program(target, static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : program.substr(0, slash);
}

}  // namespace

std::string AgentSettingsPath()
{
    const char* named = getenv("VEXIL_AGENT_CONF");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    const std::string directory = ApplicationDirectory();
    if (directory.empty()) {
        return {};
    }
    return directory + "/conf/agent.conf";
}

}  // namespace host_info
