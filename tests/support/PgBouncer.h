#pragma once

#include <string>

#include "LoopbackDaemon.h"
#include "PostgresServer.h"

// pgbouncer in front of a PostgreSQL server of the test, on a free loopback
// port, from the pgbouncer.ini the test gives (the operations guide's
// example, say): each database's address, the listening address and port,
// the authentication and the files are the test's own (trust, in the
// daemon's directory); every other line is kept as it is.
class PgBouncer {
public:
    PgBouncer(const PostgresServer& database, const std::string& ini);

    static bool Installed();

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // "postgresql://postgres@127.0.0.1:<port>/<database>".
    std::string url(const std::string& database = "vexil") const;
    // The ini as it was started.
    const std::string& ini() const { return m_ini; }

private:
    std::string Rewrite(const PostgresServer& database, const std::string& ini) const;

    LoopbackDaemon m_daemon{true};
    int m_port = 0;
    std::string m_ini;
    bool m_ok = false;
    std::string m_error;
};
