#pragma once

// The commands and their options: the help, the manual page and the settings keys.

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Every command of vexil-report with its options, as the operator reads
// them: `vexil-report --help`, `vexil-report COMMAND --help`, the usage line
// of a wrong call and the manual page (help2man reads --help) all come
// from this one table, and so do the keys the settings file may hold.

struct OptionHelp {
    const char* name;   // "--listen", or an operand such as "FILE"
    const char* value;  // "HOST:PORT"; "" for a flag or an operand
    const char* text;
    // A serve option that the settings file may give as well, under its
    // name without "--" and with '-' as '_' (--retain-days: retain_days).
    bool setting = false;
};

struct CommandHelp {
    const char* name;
    const char* synopsis;  // what follows "vexil-report NAME "
    const char* summary;   // one line, for the list of commands
    const char* description;
    std::vector<OptionHelp> options;
};

const std::vector<CommandHelp>& Commands();
// Null for a command that is not one.
const CommandHelp* FindCommand(const std::string& name);

// "--retain-days" -> "retain_days".
std::string SettingKey(const std::string& optionName);

// Every key a server's settings file may hold: the serve options', the
// server's own (payload_key, console_token) and those of an agent's
// report.conf, which may be copied for the server.
const std::vector<std::string>& KnownSettingKeys();

// `vexil-report --help`: every command, option, settings key, signal and
// exit status.
void PrintFullHelp(std::FILE* out);
// `vexil-report COMMAND --help`.
void PrintCommandHelp(const CommandHelp& command, std::FILE* out);
// "usage: vexil-report NAME SYNOPSIS" and where the rest is said.
void PrintUsageLine(const std::string& name, std::FILE* out);
// Just the commands, for a call without any.
void PrintCommandList(std::FILE* out);

}  // namespace cli
