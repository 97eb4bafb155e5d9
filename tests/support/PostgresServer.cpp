/*
 * Runs a private PostgreSQL cluster for a test by driving initdb, pg_ctl and createdb as child
 * processes. Construction does all the setup in order (find the programs, make the directory,
 * initialise, configure, start, create the database) and leaves the outcome in m_ok and m_error.
 * The tools go through RunAsOwner, which appends their output to tools.log, and Fail copies that
 * and the server log into the error text. m_running decides whether Start and Stop have work to
 * do, and the destructor stops the server before it deletes the directory.
 */
#include "PostgresServer.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"

namespace {

// Longer than the 60 seconds given to pg_ctl, so that pg_ctl reports its own time-out before it is
// cut off.
constexpr int kToolSeconds = 120;

// The newest installed server version's programs.
std::string FindBinaries()
{
    glob_t found{};
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
        int bestVersion = -1;
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string path = found.gl_pathv[i];
            const std::string version = path.substr(sizeof("/usr/lib/postgresql/") - 1);
            // atoi stops at the slash, so "16/bin/pg_ctl" gives 16. Comparing numbers matters: as
            // text, "9" would sort after "16".
            const int number = atoi(version.c_str());
            if (number > bestVersion) {
                bestVersion = number;
                // sizeof counts the terminating NUL, hence the + 1: seven characters go and
                // ".../16/bin" remains.
                best = path.substr(0, path.size() - sizeof("/pg_ctl") + 1);
            }
        }
    }
    globfree(&found);
    return best;
}

// A port nobody listens on now; the server may still lose it to another
// process before it binds, which the start's retry covers.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    // Port 0 in the zeroed address lets the kernel choose; getsockname then tells which port it
    // chose. On failure the result stays 0, which Init counts as a failed attempt.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A file that is missing or cannot be opened reads as empty, which Fail relies on to leave out
// logs that do not exist yet.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the null-terminated array execve expects. The pointers go into the strings themselves, so
// texts must outlive the result and stay unchanged.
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

PostgresServer::PostgresServer() : PostgresServer(Options()) {}

PostgresServer::PostgresServer(const Options& options) : m_options(options)
{
    m_ok = Init();
}

PostgresServer::~PostgresServer()
{
    // This can hold even when ok() is false: if createdb fails, the server is already up and must
    // still be stopped.
    if (m_running) {
        Stop();
    }
    if (!m_directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
}

bool PostgresServer::Installed()
{
    return !FindBinaries().empty();
}

std::string PostgresServer::url() const
{
    return url(m_options.database);
}

std::string PostgresServer::url(const std::string& database) const
{
    return "postgresql://postgres@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

// Always returns false, so that callers can return its result directly.
bool PostgresServer::Fail(const std::string& message)
{
    m_error = message;
    const std::string log = Log();
    if (!log.empty()) {
        m_error += "\n--- server log ---\n" + log;
    }
    const std::string tools = ReadAll(m_directory + "/tools.log");
    if (!tools.empty()) {
        m_error += "\n--- tools ---\n" + tools;
    }
    return false;
}

bool PostgresServer::Init()
{
    m_bin = FindBinaries();
    if (m_bin.empty()) {
        m_error = "no PostgreSQL server installed (/usr/lib/postgresql/*/bin)";
        return false;
    }
    // As root the cluster's owner is another account, which may not reach
    // into root's own TMPDIR: /tmp is open to every account.
    const char* base = geteuid() == 0 ? nullptr : getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexil-pg-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        m_error = "mkdtemp failed";
        return false;
    }
    // Set only once mkdtemp has filled in the name, so the destructor never removes a directory
    // that was not created here.
    m_directory = pattern;
    m_data = m_directory + "/data";

    // PostgreSQL refuses to run as root: the cluster is the postgres account's.
    if (geteuid() == 0) {
        const passwd* account = getpwnam("postgres");
        if (account == nullptr) {
            m_error = "running as root and there is no postgres account";
            return false;
        }
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
        m_switchUser = true;
        // mkdtemp makes the directory accessible to its owner alone; without this, initdb could
        // not create the data directory in it.
        if (chown(m_directory.c_str(), m_uid, m_gid) != 0) {
            m_error = "cannot give " + m_directory + " to postgres";
            return false;
        }
    }
    if (RunAsOwner({m_bin + "/initdb", "-D", m_data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                    "--no-locale", "--no-sync"},
                   kToolSeconds) != 0) {
        return Fail("initdb failed");
    }
    std::ofstream conf(m_data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << m_directory << "'\n"
         << "fsync = " << (m_options.fsync ? "on" : "off") << "\n"
         << "shared_buffers = " << m_options.sharedBuffers << "\n"
         << "max_connections = " << m_options.maxConnections << "\n"
         << "dynamic_shared_memory_type = mmap\n";
    // Written last because PostgreSQL takes the last occurrence of a setting, so a test can
    // override the lines above.
    for (const std::string& setting : m_options.settings) {
        conf << setting << "\n";
    }
    // Closing flushes the buffer, so the check that follows also catches a write that fails only
    // then.
    conf.close();
    if (!conf) {
        return Fail("cannot write postgresql.conf");
    }
    if (m_switchUser) {
        // The appended configuration was written by root.
        if (chown((m_data + "/postgresql.conf").c_str(), m_uid, m_gid) != 0) {
            return Fail("cannot give postgresql.conf to postgres");
        }
    }
    // Another process may take the port between its choice and the bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a new port. It reaches the server on the command line, so
        // postgresql.conf need not be rewritten.
        m_port = FreePort();
        if (m_port != 0 && StartOnce()) {
            return CreateDatabase(m_options.database);
        }
    }
    return Fail("the server did not start");
}

bool PostgresServer::StartOnce()
{
    const int status =
        RunAsOwner({m_bin + "/pg_ctl", "start", "-w", "-t", "60", "-D", m_data, "-l",
                    m_directory + "/server.log", "-o", "-p " + std::to_string(m_port)},
                   kToolSeconds);
    if (status != 0) {
        // pg_ctl may give up while the server is still starting; that process would otherwise hold
        // the data directory against the next attempt.
        KillPostmaster();
        return false;
    }
    m_running = true;
    return true;
}

bool PostgresServer::Start()
{
    if (m_running) {
        return true;
    }
    // m_port is reused, so URLs handed out before a Stop stay valid.
    if (!StartOnce()) {
        return Fail("pg_ctl start failed");
    }
    return true;
}

bool PostgresServer::Stop()
{
    if (!m_running) {
        return true;
    }
    // Cleared before the attempt, since the fallback is a kill: either way the server counts as
    // stopped, and false tells that it was not a clean shutdown.
    m_running = false;
    if (RunAsOwner({m_bin + "/pg_ctl", "stop", "-w", "-t", "60", "-m", "fast", "-D", m_data},
                   kToolSeconds) == 0) {
        return true;
    }
    KillPostmaster();
    return false;
}

void PostgresServer::KillPostmaster()
{
    std::ifstream pidFile(m_data + "/postmaster.pid");
    long pid = 0;
    // The first line of the file is the process id. A missing file leaves 0, and kill with 0 or a
    // negative number would signal whole groups of processes.
    if (pidFile >> pid && pid > 1) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        // Its children end when they see it gone; a bounded wait for that.
        for (int i = 0; i < 200 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
}

bool PostgresServer::CreateDatabase(const std::string& name)
{
    if (RunAsOwner({m_bin + "/createdb", "-h", "127.0.0.1", "-p", std::to_string(m_port), "-U",
                    "postgres", name},
                   kToolSeconds) != 0) {
        return Fail("createdb " + name + " failed");
    }
    return true;
}

std::string PostgresServer::Log() const
{
    if (m_directory.empty()) {
        return {};
    }
    return ReadAll(m_directory + "/server.log");
}

int PostgresServer::RunAsOwner(const std::vector<std::string>& argv, int timeoutSeconds)
{
    // Everything the child needs is made before fork: it only switches
    // account, redirects its output and calls execve.
    std::vector<std::string> args = argv;
    // Replaces the inherited environment, so variables such as PGPORT or PGDATA in the caller's
    // shell cannot redirect the tools.
    std::vector<std::string> environment = {"PATH=" + m_bin + ":/usr/bin:/bin", "LC_ALL=C",
                                            "PGTZ=UTC", "TZ=UTC"};
    const std::vector<char*> argPointers = Pointers(args);
    const std::vector<char*> environmentPointers = Pointers(environment);
    const std::string logPath = m_directory + "/tools.log";
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        return -1;
    }
    if (m_switchUser && fchown(log, m_uid, m_gid) != 0) {
        close(log);
        return -1;
    }
    const bool switchUser = m_switchUser;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    const char* directory = m_directory.c_str();
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: after setuid the process no longer has the right to change its
        // groups.
        if (switchUser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            ::_exit(126);
        }
        // The copies made by dup2 survive execve, while log itself is closed by O_CLOEXEC.
        if (chdir(directory) != 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
        }
        execve(argPointers[0], argPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    close(log);
    return ChildProcess::Wait(pid, std::chrono::seconds(timeoutSeconds));
}
