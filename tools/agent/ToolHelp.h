#pragma once

#include <cstdio>
#include <string>

// What vexil-agent-tool says of itself: --help (which help2man turns into
// the manual page), COMMAND --help and the usage line of a wrong call, all
// from one table in ToolHelp.cpp.

// Every command, its operands and the environment.
void PrintToolHelp(std::FILE* out);
// One command's; false for a name that is none.
bool PrintToolCommandHelp(const std::string& name, std::FILE* out);
// "usage: vexil-agent-tool NAME SYNOPSIS" and where the rest is said.
void PrintToolUsageLine(const std::string& name, std::FILE* out);
// Just the commands, for a call without any.
void PrintToolCommandList(std::FILE* out);
