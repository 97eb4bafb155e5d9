#include "ToolHelp.h"

#include <vector>

namespace {

struct Operand {
    const char* name;
    const char* value;
    const char* text;
};

struct ToolCommand {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* description;
    std::vector<Operand> operands;
};

const std::vector<ToolCommand>& ToolCommands()
{
    static const std::vector<ToolCommand> commands = {
        {"send",
         "KIND ...",
         "send one report through the library, as an agent would",
         "Makes one library call as an agent process would, prints \"KIND: true\" or "
         "\"KIND: false\" and exits 0 only for true. The library reads "
         "VEXIL_APP_DIR/conf/report.conf (or VEXIL_REPORT_CONF); the records name this "
         "program, vexil-agent-tool, as their application.",
         {{"error", "--errno N TEXT", "SendErrInfo(TEXT, N)"},
          {"crash", "[--host-info] TEXT BACKTRACE", "SendCrashInfo"},
          {"lastlog", "N", "SendLastLog(N): false when today's log is shorter than N bytes"},
          {"killself", "--reason N TEXT", "SendKillSelfInfo(TEXT, N)"},
          {"cache-killself", "--reason N TEXT", "CacheKillSelfInfo into this program's cache file"},
          {"replay-killself", "[PATH]", "ReportCachedKillSelfInfo of PATH"},
          {"dump", "PATH [APPNAME]", "SendDumpFile(PATH, APPNAME)"},
          {"meminfo", "", "SendMemInfo"}}},
        {"check",
         "--app-dir DIR",
         "say what stands between an application's reports and the server",
         "Reads DIR/conf/report.conf (or VEXIL_REPORT_CONF) as the library does and says what "
         "stands between the application's reports and the server, posting one probe under "
         "the key and one under another; exits 0 only when they can get through. It never "
         "prints the key.",
         {{"--app-dir", "DIR", "the application directory"}}},
    };
    return commands;
}

const ToolCommand* Find(const std::string& name)
{
    for (const ToolCommand& command : ToolCommands()) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// text wrapped at 79 columns, each line indented by indent.
void PrintWrapped(const std::string& text, int indent, std::FILE* out)
{
    constexpr size_t kWidth = 79;
    size_t column = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t length = end - start;
        if (column > 0 && column + 1 + length > kWidth) {
            std::fputc('\n', out);
            column = 0;
        }
        if (column == 0) {
            std::fprintf(out, "%*s", indent, "");
            column = static_cast<size_t>(indent);
        } else {
            std::fputc(' ', out);
            ++column;
        }
        std::fwrite(text.data() + start, 1, length, out);
        column += length;
        start = end + 1;
    }
    std::fputc('\n', out);
}

void PrintOperand(const Operand& operand, std::FILE* out)
{
    std::string head = std::string("  ") + operand.name;
    if (*operand.value != '\0') {
        head += std::string(" ") + operand.value;
    }
    constexpr int kColumn = 36;
    if (head.size() + 2 > kColumn) {
        std::fprintf(out, "%s\n%*s%s\n", head.c_str(), kColumn, "", operand.text);
    } else {
        std::fprintf(out, "%-*s%s\n", kColumn, head.c_str(), operand.text);
    }
}

constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  VEXIL_APP_DIR       the application directory (send); by default the\n"
    "                      directory of this program\n"
    "  VEXIL_REPORT_CONF   the report settings file, instead of the application\n"
    "                      directory's conf/report.conf\n";

constexpr const char* kExitHelp =
    "Exit status:\n"
    "  0  success: the call returned true, the reports can get through\n"
    "  1  failure\n"
    "  2  wrong usage\n";

}  // namespace

void PrintToolCommandList(std::FILE* out)
{
    std::fputs("usage: vexil-agent-tool COMMAND [OPTION]...\n\nCommands:\n", out);
    for (const ToolCommand& command : ToolCommands()) {
        std::fprintf(out, "  %-7s %s\n", command.name, command.summary);
    }
    std::fputs("\n\"vexil-agent-tool --help\" tells more.\n", out);
}

void PrintToolUsageLine(const std::string& name, std::FILE* out)
{
    const ToolCommand* command = Find(name);
    if (command == nullptr) {
        PrintToolCommandList(out);
        return;
    }
    std::fprintf(out, "usage: vexil-agent-tool %s %s\n(vexil-agent-tool %s --help tells more)\n",
                 command->name, command->synopsis, command->name);
}

bool PrintToolCommandHelp(const std::string& name, std::FILE* out)
{
    const ToolCommand* command = Find(name);
    if (command == nullptr) {
        return false;
    }
    std::fprintf(out, "Usage: vexil-agent-tool %s %s\n", command->name, command->synopsis);
    PrintWrapped(command->description, 0, out);
    std::fputc('\n', out);
    for (const Operand& operand : command->operands) {
        PrintOperand(operand, out);
    }
    std::fputc('\n', out);
    std::fputs(kExitHelp, out);
    return true;
}

void PrintToolHelp(std::FILE* out)
{
    std::fputs(
        "Usage: vexil-agent-tool COMMAND [OPTION]...\n"
        "  or:  vexil-agent-tool COMMAND --help\n"
        "  or:  vexil-agent-tool --version\n"
        "The agent's side of libvexilError from the command line: sends reports through\n"
        "the library as an agent process would, and checks an application's report\n"
        "settings against its server. It runs on libvexilError and the stand-in of the\n"
        "agent's libraries; the server side is vexil-report.\n\nCommands:\n",
        out);
    for (const ToolCommand& command : ToolCommands()) {
        std::fprintf(out, "  %-7s %s\n", command.name, command.summary);
    }
    for (const ToolCommand& command : ToolCommands()) {
        std::fprintf(out, "\nCommand %s:\n  vexil-agent-tool %s %s\n", command.name, command.name,
                     command.synopsis);
        PrintWrapped(command.description, 2, out);
        std::fputc('\n', out);
        for (const Operand& operand : command.operands) {
            PrintOperand(operand, out);
        }
    }
    std::fputc('\n', out);
    std::fputs(kEnvironmentHelp, out);
    std::fputc('\n', out);
    std::fputs(kExitHelp, out);
}
