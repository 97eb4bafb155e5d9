/*
 * Takes a snapshot of the process's open descriptors and memory figures by reading /proc/self; a
 * figure that cannot be read is -1.
 */
#include "ProcessFigures.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// The kB figure of a "Name:   1234 kB" line of /proc/self/status; -1 if absent.
long StatusKb(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the whole name match, not just the start of a longer one.
    const std::string prefix = name + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            // strtol skips the blanks before the number and stops at " kB".
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

long OpenFdCount()
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    // Takes off the descriptor opendir holds: with 0, 1 and 2 open, four entries are counted and 3
    // is returned.
    return count - 1;
}

ProcessFigures ProcessFigures::Now()
{
    ProcessFigures figures;
    figures.openFds = OpenFdCount();
    figures.vmRssKb = StatusKb("VmRSS");
    figures.vmHwmKb = StatusKb("VmHWM");
    return figures;
}

std::string ProcessFigures::text() const
{
    return "fds " + std::to_string(openFds) + ", VmRSS " + std::to_string(vmRssKb) + " kB, VmHWM " +
           std::to_string(vmHwmKb) + " kB";
}
