/*
 * Starts child processes for tests and collects their exit status, killing those that overrun.
 * Start prepares arguments and environment before fork, so its child goes straight to execve; Fork
 * runs a function in the child instead. Wait polls the pid and reaps it, so a pid may be waited
 * for only once.
 */
#include "ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::string NameOf(const std::string& entry)
{
    // Without a '=' the length is npos and the whole text is the name.
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> EditedEnvironment(const std::vector<std::string>& edits)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    // Edits apply in order, so "A=1" followed by "A" leaves A unset.
    for (const std::string& edit : edits) {
        const std::string name = NameOf(edit);
        std::vector<std::string> kept;
        for (std::string& entry : result) {
            if (NameOf(entry) != name) {
                kept.push_back(std::move(entry));
            }
        }
        if (edit.find('=') != std::string::npos) {
            kept.push_back(edit);
        }
        result.swap(kept);
    }
    return result;
}

// The pointers reach into texts, which must stay alive and unchanged while they are used.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(&text[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t ChildProcess::Start(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>& edits)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = EditedEnvironment(edits);
    const std::vector<char*> argPointers = Pointers(args);
    const std::vector<char*> environmentPointers = Pointers(environment);
    const pid_t pid = fork();
    if (pid == 0) {
        // Returns only on failure, which Wait then reports as exit status 127.
        execve(program.c_str(), argPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    return pid;
}

int ChildProcess::Wait(pid_t pid, std::chrono::milliseconds timeout)
{
    // waitpid would take -1 to mean any child.
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::Fork(const std::function<int()>& body, std::chrono::milliseconds timeout)
{
    const pid_t pid = fork();
    if (pid == 0) {
        ::_exit(body());
    }
    return Wait(pid, timeout);
}
