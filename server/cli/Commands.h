#pragma once

// The entry point of each vexil-report command.

#include <string>
#include <vector>

namespace cli {

// The verbs of vexil-report. Each takes the arguments after its verb and
// returns the process's exit status.
int RunServe(const std::vector<std::string>& args);
int RunDecode(const std::vector<std::string>& args);
// send and check run vexil-agent-tool's, which stands beside this program.
int RunSend(const std::vector<std::string>& args);
int RunImport(const std::vector<std::string>& args);
int RunPrune(const std::vector<std::string>& args);
int RunStack(const std::vector<std::string>& args);
// Whether this process, a core reader, confined its view of the files.
bool StackFilesConfined();
int RunCheck(const std::vector<std::string>& args);
int RunConsole(const std::vector<std::string>& args);
// The store read through the query layer, and regrouped.
int RunIssues(const std::vector<std::string>& args);
int RunEvents(const std::vector<std::string>& args);
int RunShow(const std::vector<std::string>& args);
int RunHosts(const std::vector<std::string>& args);
int RunRegroup(const std::vector<std::string>& args);
// Stored core dumps read again with the debug information there is now.
int RunReanalyse(const std::vector<std::string>& args);
// Triage: resolve, ignore, snooze, assign, comment on issues.
int RunTriage(const std::vector<std::string>& args);
// The console's users and their API tokens.
int RunUser(const std::vector<std::string>& args);

// Exit statuses shared by the verbs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

}  // namespace cli
