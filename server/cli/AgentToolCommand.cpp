// send and check drive the agent's library, which this program does not
// carry: they are vexil-agent-tool's, run here from beside this program so
// that scripts written for "vexil-report send" and "vexil-report check" keep
// working.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"

namespace cli {
namespace {

constexpr char kAgentTool[] = "vexil-agent-tool";

// The directory of this program's file, or empty.
std::string ProgramDirectory()
{
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
        return {};
    }
    const std::string program(path.data(), static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash == 0 ? 1 : slash);
}

// Returns only when the tool could not be started.
int RunInAgentTool(const char* command, const std::vector<std::string>& args)
{
    const std::string directory = ProgramDirectory();
    const std::string tool = (directory == "/" ? "" : directory) + "/" + kAgentTool;
    std::vector<std::string> texts = {tool, command};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(tool.c_str(), argv.data());
    const int error = errno;
    if (error == ENOENT) {
        std::fprintf(stderr,
                     "vexil-report %s: %s is vexil-agent-tool's now, which is not installed "
                     "beside vexil-report (%s); install the vexil-agent-tool package and run "
                     "\"vexil-agent-tool %s\"\n",
                     command, command, tool.c_str(), command);
    } else {
        std::fprintf(stderr, "vexil-report %s: cannot start %s: %s\n", command, tool.c_str(),
                     std::strerror(error));
    }
    return kExitFailed;
}

}  // namespace

int RunSend(const std::vector<std::string>& args)
{
    return RunInAgentTool("send", args);
}

int RunCheck(const std::vector<std::string>& args)
{
    return RunInAgentTool("check", args);
}

}  // namespace cli
