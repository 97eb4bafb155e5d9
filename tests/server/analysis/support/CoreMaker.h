#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Real core files for the analysis tests, and the commands that make and
// read them.

struct CommandResult {
    int status = -1;  // exit status; -1 when killed by a signal or at the deadline
    int signal = 0;   // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the environment changed by edits
// ("NAME=value" sets, a bare "NAME" removes); killed at the deadline.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                         const std::vector<std::string>& edits = {});

// Runs program with args until it dies of a signal and gives the path of its
// core in dir: the kernel's, where the core pattern writes plain files into
// the working directory, else one gdb writes when the program stops at the
// signal. False with why when neither works.
bool CrashCore(const std::string& program, const std::vector<std::string>& args,
               const std::string& dir, std::string& core, std::string& why);

// Starts program "wait" (allocating mebibytes of heap first), dumps it with
// gcore once it is waiting, and ends it.
bool LiveCore(const std::string& program, const std::string& dir, long mebibytes, std::string& core,
              std::string& why);
