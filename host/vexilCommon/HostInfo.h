#pragma once

// The host reads behind CConfig, internal to the library.
#include <string>
#include <vector>

namespace host_info {

// The addresses of the interfaces that are up, IPv4 before IPv6, each family
// in interface order, at most maxCount of them. False (list untouched) when
// the interfaces cannot be listed or maxCount is negative.
bool ReadLocalIpList(std::vector<std::string>& list, int maxCount);

// "<kernel> <release> <machine>; <distribution>; <n> CPUs; <x.y> GiB memory",
// leaving out what cannot be read. False (info untouched) when uname fails.
bool ReadSysInfo(std::string& info);

// VEXIL_AGENT_CONF when set, else <application directory>/conf/agent.conf;
// empty when the application directory cannot be found.
std::string AgentSettingsPath();

}  // namespace host_info
