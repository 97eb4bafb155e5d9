#pragma once

#include <string>
#include <vector>

namespace agent {

// The commands of vexil-agent-tool. Each takes the arguments after its name
// and returns the process's exit status.
int RunSend(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);

}  // namespace agent

// Exit statuses, the same as vexil-report's.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
