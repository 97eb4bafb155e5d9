/*
 * Runs pgbouncer for a test from an ini text adapted to this host. The constructor picks a port,
 * rewrites the ini, writes it with a user list into the daemon's directory and starts the program.
 * The port has to be known before Rewrite(), which puts it into the file. A step that fails leaves
 * its reason in m_error and m_ok false.
 */
#include "PgBouncer.h"

#include <unistd.h>

#include <set>
#include <sstream>

namespace {

const char kProgram[] = "/usr/sbin/pgbouncer";

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool PgBouncer::Installed()
{
    return ::access(kProgram, X_OK) == 0;
}

PgBouncer::PgBouncer(const PostgresServer& database, const std::string& ini)
{
    if (!m_daemon.ok()) {
        m_error = "no directory for pgbouncer";
        return;
    }
    m_port = FreeLoopbackPort();
    m_ini = Rewrite(database, ini);
    if (!m_daemon.Write("pgbouncer.ini", m_ini) ||
        !m_daemon.Write("userlist.txt", "\"postgres\" \"\"\n")) {
        m_error = "cannot write pgbouncer's files";
        return;
    }
    std::vector<std::string> argv = {kProgram, "-q"};
    if (!m_daemon.user().empty()) {
        argv.insert(argv.end(), {"-u", m_daemon.user()});
    }
    argv.push_back(m_daemon.file("pgbouncer.ini"));
    m_ok = m_daemon.Start(argv, m_port, m_error);
    if (!m_ok) {
        // Shows the rewritten text, since that is what pgbouncer was given, not the caller's.
        m_error += "\n--- pgbouncer.ini ---\n" + m_ini;
    }
}

std::string PgBouncer::url(const std::string& database) const
{
    return "postgresql://postgres@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

std::string PgBouncer::Rewrite(const PostgresServer& database, const std::string& ini) const
{
    const std::set<std::string> replaced = {"listen_addr",    "listen_port", "auth_type",
                                            "auth_file",      "logfile",     "pidfile",
                                            "unix_socket_dir"};
    std::istringstream in(ini);
    std::string out;
    std::string section;
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed[0] == '[') {
            section = trimmed;
        }
        const size_t equals = trimmed.find('=');
        // Blank lines, ';' comments and lines without '=' get an empty key, so they are copied as
        // they are.
        const std::string key = trimmed.empty() || trimmed[0] == ';' || equals == std::string::npos
                                    ? std::string()
                                    : Trim(trimmed.substr(0, equals));
        // Only the name before the first '=' survives: "app = host=db port=6000" keeps "app" and
        // gets the test server's address, with dbname=app.
        if (section == "[databases]" && !key.empty()) {
            out += key + " = host=127.0.0.1 port=" + std::to_string(database.port()) +
                   " dbname=" + key + "\n";
            continue;
        }
        if (section == "[pgbouncer]" && replaced.count(key) != 0) {
            continue;
        }
        out += line + "\n";
        // The test's own values follow the section header directly; the caller's lines for these
        // keys were skipped above. pidfile is dropped without a new value.
        if (trimmed == "[pgbouncer]") {
            out += "listen_addr = 127.0.0.1\nlisten_port = " + std::to_string(m_port) +
                   "\nauth_type = trust\nauth_file = " + m_daemon.file("userlist.txt") +
                   "\nlogfile = " + m_daemon.file("pgbouncer.log") + "\nunix_socket_dir =\n";
        }
    }
    return out;
}
