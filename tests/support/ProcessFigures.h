#pragma once

#include <string>

// What a process holds right now, from /proc/self.
struct ProcessFigures {
    long openFds = -1;  // entries of /proc/self/fd, the one used to list them not counted
    long vmRssKb = -1;  // VmRSS of /proc/self/status
    long vmHwmKb = -1;  // VmHWM: the peak of VmRSS so far

    static ProcessFigures Now();
    // "fds 12, VmRSS 5120 kB, VmHWM 6144 kB"
    std::string text() const;
};

// Entries of /proc/self/fd, the one used to list them not counted; -1 when
// the directory cannot be read.
long OpenFdCount();
