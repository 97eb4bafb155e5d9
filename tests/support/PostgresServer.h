#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A PostgreSQL server of the test's own: a cluster made with initdb in a
// fresh temporary directory, started with pg_ctl on a free loopback port
// (its unix socket in that directory too), one database created. Stopped and
// removed when the object goes. Run as root, the cluster belongs to the
// "postgres" account, as PostgreSQL refuses to run as root.
//
// Every wait is bounded; on failure ok() is false and error() says why
// (with the server's log when there is one).
class PostgresServer {
public:
    struct Options {
        std::string database = "vexil";
        // Off only where durability is not what is measured: every commit
        // then skips its flush to disk.
        bool fsync = true;
        std::string sharedBuffers = "32MB";
        int maxConnections = 60;
        std::vector<std::string> settings;  // more "name=value" server settings
    };

    PostgresServer();
    explicit PostgresServer(const Options& options);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // True when the server binaries are installed.
    static bool Installed();

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    // "postgresql://postgres@127.0.0.1:<port>/<database>".
    std::string url() const;
    std::string url(const std::string& database) const;
    int port() const { return m_port; }
    const std::string& directory() const { return m_directory; }

    // Stops the server (fast shutdown: sessions are ended) and starts it
    // again on the same port and data, as an operator's restart would.
    bool Stop();
    bool Start();
    bool CreateDatabase(const std::string& name);
    // The server's log so far.
    std::string Log() const;

private:
    bool Init();
    bool StartOnce();
    int RunAsOwner(const std::vector<std::string>& argv, int timeoutSeconds);
    void KillPostmaster();
    bool Fail(const std::string& message);

    Options m_options;
    std::string m_bin;
    std::string m_directory;
    std::string m_data;
    int m_port = 0;
    bool m_ok = false;
    bool m_running = false;
    std::string m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_switchUser = false;
};
