#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Child processes for tests that need a fresh process image or a crash-proof
// sandbox. Everything a child needs is prepared before fork, so the child
// only calls execve or _exit.
class ChildProcess {
public:
    // Starts program with argv (argv[0] included) and the current environment
    // changed by edits: "NAME=value" sets, a bare "NAME" removes. -1 on failure.
    static pid_t Start(const std::string& program, const std::vector<std::string>& argv,
                       const std::vector<std::string>& edits = {});

    // The exit status (0..255) of pid; -1 when it died of a signal or did not
    // end within timeout (it is then killed).
    static int Wait(pid_t pid, std::chrono::milliseconds timeout);

    static int Run(const std::string& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& edits, std::chrono::milliseconds timeout)
    {
        return Wait(Start(program, argv, edits), timeout);
    }

    // Runs body in a forked child that exits with body's result (0..255); the
    // parent's other threads do not exist there, so body must not wait for
    // them.
    static int Fork(const std::function<int()>& body, std::chrono::milliseconds timeout);
};
