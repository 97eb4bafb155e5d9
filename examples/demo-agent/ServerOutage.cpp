/*
 * Simulates a server that is down by editing the settings instead of touching the server. Begin
 * keeps the original text, binds a port that nobody listens on and writes a copy of the settings
 * whose server line names that port; End closes the port and writes the original back. The
 * destructor calls End as well, so leaving early still attempts the restore.
 */
#include "ServerOutage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// A loopback port bound but not listening: connections to it are refused,
// and nobody else can take it while the socket stays open.
int BindUnlistenedLoopbackPort(int& port)
{
    // Close-on-exec keeps the port from staying bound in a program started meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The port is left at zero, so the system picks a free one, and getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// A new file renamed over the old one: a new inode, so the change is seen.
bool ReplaceText(const std::string& path, const std::string& text)
{
    // Next to the target, so that the rename stays within one file system.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            return false;
        }
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string WithServer(const std::string& settings, const std::string& server)
{
    std::istringstream lines(settings);
    std::string line;
    std::string result;
    while (std::getline(lines, line)) {
        // Drops a line whose first text is "server" and which has an equals sign: "  server = a:1"
        // matches at 2 in both searches, while "# server = a:1" gives 2 against 0 and stays. A
        // blank line gives npos twice, but has no equals sign.
        if (line.find("server") == line.find_first_not_of(" \t") &&
            line.find('=') != std::string::npos) {
            continue;
        }
        result += line + "\n";
    }
    return result + "server = " + server + "\n";
}

}  // namespace

ServerOutage::ServerOutage(std::string reportConfPath) : m_path(std::move(reportConfPath)) {}

ServerOutage::~ServerOutage()
{
    std::string ignored;
    End(ignored);
    // Still open here only if Begin bound the port but could not rewrite the settings.
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

bool ServerOutage::Begin(std::string& error)
{
    if (!ReadText(m_path, m_original)) {
        error = "cannot read " + m_path;
        return false;
    }
    int port = 0;
    m_socket = BindUnlistenedLoopbackPort(port);
    if (m_socket < 0) {
        error = "cannot bind a loopback port";
        return false;
    }
    if (!ReplaceText(m_path, WithServer(m_original, "127.0.0.1:" + std::to_string(port)))) {
        error = "cannot rewrite " + m_path;
        return false;
    }
    // Set only after the rewrite, so End never restores settings that were not changed.
    m_active = true;
    return true;
}

bool ServerOutage::End(std::string& error)
{
    if (!m_active) {
        return true;
    }
    ::close(m_socket);
    // Keeps the destructor from closing the same number again.
    m_socket = -1;
    // On failure m_active stays set, so the destructor tries once more.
    if (!ReplaceText(m_path, m_original)) {
        error = "cannot restore " + m_path;
        return false;
    }
    m_active = false;
    return true;
}
