/*
 * Forks a child, replaces it with the VEXIL_DUMP_TARGET program and waits on a pipe until that
 * program writes something. gcore then dumps the live child into a file, which is read into the
 * returned string and deleted. The child is killed and reaped whether or not the dump worked, and
 * an empty string tells the caller of a failure.
 */
#include "CoreDump.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

std::string MakeCoreDump(size_t size, const std::string& directory, bool idle, int threads)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow mappings would make the dump terabytes long.
    (void)size;
    (void)directory;
    (void)idle;
    (void)threads;
    std::fprintf(stderr, "no core dumps in a sanitizer build\n");
    return {};
#endif
    int ready[2];
    if (pipe(ready) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child < 0) {
        return {};
    }
    if (child == 0) {
        // A fresh program, so that the dump holds its image and not a copy of
        // the benchmark's own memory.
        dup2(ready[1], STDOUT_FILENO);
        close(ready[0]);
        close(ready[1]);
        // Whole MiB, rounded down: a size of 1572864 bytes gives "1".
        const std::string mib = std::to_string(size >> 20);
        const std::string count = std::to_string(threads);
        execl(VEXIL_DUMP_TARGET, VEXIL_DUMP_TARGET, mib.c_str(), idle ? "idle" : "mixed",
              count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held a write end, the read below could not see end of file, and a child
    // that died silently would block it forever.
    close(ready[1]);
    char line[64] = {};
    const bool childReady = read(ready[0], line, sizeof line - 1) > 0;
    close(ready[0]);

    std::string path;
    if (childReady) {
        const std::string prefix = directory + "/core";
        const std::string command =
            "gcore -o " + prefix + " " + std::to_string(child) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            // gcore appends the process id: prefix "dumps/core" and child 4321 give
            // "dumps/core.4321".
            path = prefix + "." + std::to_string(child);
        } else {
            std::fprintf(stderr, "gcore failed: %s\n", command.c_str());
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (path.empty()) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::remove(path.c_str());
    return content.str();
}

}  // namespace bench
