/*
 * Chooses the settings path without checking that the file exists.
 */
#include <stdlib.h>

#include "vexilCommon/HostInfo.h"
#include "zubUtil/ToolUtil.h"

namespace host_info {

std::string AgentSettingsPath()
{
    const char* named = getenv("VEXIL_AGENT_CONF");
    // A variable that is set but empty counts as unset.
    if (named != nullptr && *named != '\0') {
        return named;
    }
    const std::string directory = zub::CToolUtil::GetApplicationDirPath();
    if (directory.empty()) {
        return {};
    }
    return directory + "/conf/agent.conf";
}

}  // namespace host_info
