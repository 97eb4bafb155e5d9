#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A server program of the system's (a balancer, a connection pooler) that a
// test starts on loopback: its configuration written by the test into a
// fresh directory of its own, its output in a log file there. Every wait
// is bounded; stopped (SIGTERM, then SIGKILL) and its directory removed
// when the object goes. A program that refuses to run as root (a pooler)
// is given the postgres account, which then owns the directory.
class LoopbackDaemon {
public:
    explicit LoopbackDaemon(bool asPostgres = false);
    ~LoopbackDaemon();
    LoopbackDaemon(const LoopbackDaemon&) = delete;
    LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;

    bool ok() const { return !m_directory.empty(); }
    std::string file(const std::string& name) const { return m_directory + "/" + name; }
    // Writes a file of the directory, readable by the daemon.
    bool Write(const std::string& name, const std::string& text);
    // The account to give the program (its "-u" option), empty when none.
    const std::string& user() const { return m_user; }

    // Starts argv (argv[0] the program's path), its output to output.log,
    // and waits up to 30 s until port takes connections.
    bool Start(const std::vector<std::string>& argv, int port, std::string& error);
    // SIGTERM and a bounded wait; SIGKILL when it does not end.
    void Stop();
    bool running() const { return m_pid > 0; }
    std::string Log() const;

private:
    std::string m_directory;
    std::string m_user;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    pid_t m_pid = -1;
};

// A loopback port nobody listens on now (another process may still take it
// before the caller binds it).
int FreeLoopbackPort();

// Whether a connection to 127.0.0.1:port is taken now.
bool LoopbackPortAnswers(int port);
