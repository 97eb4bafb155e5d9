#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

// A `vexil-report serve` child keeping reports in a store, on a free
// loopback port, with its own settings file; and what a test posts to it.
class StoreServer {
public:
    StoreServer(const std::string& workDir, const std::string& payloadKey);
    ~StoreServer();  // kills the process if it still runs
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    // extraArgs go after --listen, --conf and --out DIR (no --out when they
    // name --store). False when it did not say where it listens within 15 s.
    bool Start(const std::vector<std::string>& extraArgs = {});
    // `vexil-report serve` with these arguments alone (a settings file
    // that names where to listen, say).
    bool StartWith(const std::vector<std::string>& serveArgs);
    // Another command that runs until stopped and prints readyPrefix and
    // its port once it serves (the console: "console on http://127.0.0.1:").
    bool StartCommand(const std::vector<std::string>& args, const std::string& readyPrefix);
    // The signal, then a bounded wait: the exit status, -1 for a signal.
    int Stop(int signal);
    // Sends signal and leaves the process running.
    bool Signal(int signal);

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::string& outDir() const { return m_outDir; }
    const std::string& confPath() const { return m_confPath; }
    std::string Output() const;

private:
    bool Launch(std::vector<std::string> argv, const std::string& readyPrefix);

    std::string m_workDir;
    std::string m_confPath;
    std::string m_outDir;
    std::string m_outputPath;  // a file of its own for each start
    int m_starts = 0;
    pid_t m_pid = -1;
    int m_port = -1;
};

// One keep-alive connection to a loopback port.
class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // POST /update: the status, or -1 when the connection failed (it is
    // then closed; the next Post connects again). timeoutSeconds bounds the
    // wait for the answer.
    int Post(const std::string& body, int timeoutSeconds = 30);
    // GET target ("/metrics", "/api/v1/query?query=..."), the same way.
    int Get(const std::string& target, int timeoutSeconds = 30);
    const std::string& lastBody() const { return m_lastBody; }

private:
    int Exchange(const std::string& request, int timeoutSeconds);
    bool Open();
    void Close();

    int m_port;
    int m_fd = -1;
    std::string m_buffer;
    std::string m_lastBody;
};

// {"version":1,"data":"<hex of the encrypted record>"}
std::string Envelope(const std::string& record, const std::string& key);

// A file record (core dump or memory map) as the library builds it.
std::string FileRecord(const std::string& uploadName, const std::string& content,
                       const std::string& uuid = "4c4c4544-0042-3510-8052-b2c04f4e4d32");

// An error record with the text given.
std::string ErrorRecord(const std::string& text, int errorNumber = 17,
                        const std::string& uuid = "4c4c4544-0042-3510-8052-b2c04f4e4d32");

// A JSON string literal of text, quotes included.
std::string JsonString(const std::string& text);
