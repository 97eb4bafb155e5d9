#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

struct ReceiverOptions {
    std::vector<std::string> extraArgs;        // after --listen, --conf and --out
    bool readOutput = true;                    // false: its standard output is a pipe nobody reads
    unsigned long long addressSpaceBytes = 0;  // RLIMIT_AS of the process; 0: none
};

// A `vexil-report serve` child process on a free loopback port, with its own
// settings file (mode 0600) and output directory under a directory the test
// owns. Started again after a stop, it serves the same directory.
class ReceiverProcess {
public:
    ReceiverProcess(const std::string& workDir, const std::string& payloadKey,
                    ReceiverOptions options = {});
    ~ReceiverProcess();  // stops the process if it still runs
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // False (with a test failure) when the process did not say where it
    // listens within 30 s.
    bool Start();
    // The signal, then a bounded wait; the exit status, or -1.
    int Stop(int signal = SIGTERM);

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // VmRSS and VmHWM (its peak) of the process in kB, -1 when unknown.
    long RssKb() const;
    long PeakRssKb() const;
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    const std::string& confPath() const { return m_confPath; }
    const std::string& outDir() const { return m_outDir; }
    std::string journalPath() const { return m_outDir + "/reports.jsonl"; }
    std::string Output();

    // POST body to /update; the status, or -1 when no answer came.
    int Post(const std::string& body) const;

private:
    void Drain(int fd);

    ReceiverOptions m_options;
    int m_unreadOutput = -1;
    std::string m_confPath;
    std::string m_outDir;
    pid_t m_pid = -1;
    int m_port = -1;
    std::thread m_drain;
    std::mutex m_mutex;
    std::string m_output;
};

// A loopback port that refuses connections: bound, never listening, so no
// other test can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = -1;
};

// The journal's lines, each parsed; a line that does not parse fails the test.
std::vector<rapidjson::Document> ReadJournal(const std::string& path);

// Runs a program with arguments and optional standard input; gives its exit
// status and output. Waits at most timeoutSeconds.
struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutSeconds = 30);
