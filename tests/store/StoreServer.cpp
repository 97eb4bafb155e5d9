/*
 * Runs the report program as a child process for a test, talks HTTP to it over loopback, and
 * builds the JSON records the test posts. The start methods build an argument list and hand it to
 * Launch, which sends the child's output to a file and polls that file for the ready line to learn
 * the port. A Connection made with that port sends one request at a time and keeps unread bytes
 * between answers. The child's pid is set by Launch and cleared once the child is reaped.
 */
#include "StoreServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zubUtil/AlgorithmUtil.h"

StoreServer::StoreServer(const std::string& workDir, const std::string& payloadKey)
    : m_workDir(workDir), m_confPath(workDir + "/receiver.conf"), m_outDir(workDir + "/out")
{
    std::ofstream(m_confPath) << "payload_key = " << payloadKey << "\n";
    ::chmod(m_confPath.c_str(), 0600);
}

StoreServer::~StoreServer()
{
    if (m_pid > 0) {
        Stop(SIGKILL);
    }
}

bool StoreServer::Start(const std::vector<std::string>& extraArgs)
{
    std::vector<std::string> argv = {VEXIL_REPORT_BIN, "serve",  "--listen",
                                     "127.0.0.1:0",    "--conf", m_confPath};
    bool named = false;
    for (const std::string& arg : extraArgs) {
        named = named || arg == "--store";
    }
    if (!named) {
        argv.push_back("--out");
        argv.push_back(m_outDir);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return Launch(argv, "listening on 127.0.0.1:");
}

bool StoreServer::StartWith(const std::vector<std::string>& serveArgs)
{
    std::vector<std::string> argv = {VEXIL_REPORT_BIN, "serve"};
    argv.insert(argv.end(), serveArgs.begin(), serveArgs.end());
    return Launch(argv, "listening on 127.0.0.1:");
}

bool StoreServer::StartCommand(const std::vector<std::string>& args, const std::string& readyPrefix)
{
    std::vector<std::string> argv = {VEXIL_REPORT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Launch(argv, readyPrefix);
}

// Takes argv by value because the pointers given to execv point into these strings, which must
// stay alive and unchanged until the fork. Stop an earlier child first, as its pid is overwritten
// here.
bool StoreServer::Launch(std::vector<std::string> argv, const std::string& readyPrefix)
{
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(&arg[0]);
    }
    pointers.push_back(nullptr);
    // A new name for each start, serve-1.out then serve-2.out, keeps the ready line of an earlier
    // child from being taken for this one's.
    m_outputPath = m_workDir + "/serve-" + std::to_string(++m_starts) + ".out";
    const int out = ::open(m_outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        return false;
    }
    m_port = -1;
    m_pid = ::fork();
    // The child only redirects, execs and, if exec fails, leaves by _exit with 127, so the
    // parent's destructors and exit handlers do not run in it.
    if (m_pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out);
    if (m_pid < 0) {
        return false;
    }
    const std::string& prefix = readyPrefix;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string output = Output();
        const size_t at = output.find(prefix);
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
            m_port = std::atoi(output.c_str() + at + prefix.size());
            return m_port > 0;
        }
        int status = 0;
        // The child ended before it was ready. This call has reaped it, so the pid is dropped: the
        // system may give it to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // m_pid stays set after a timeout, so that Stop or the destructor can still end the child.
    return false;
}

int StoreServer::Stop(int signal)
{
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StoreServer::Signal(int signal)
{
    // kill with pid 0 or -1 would reach a whole set of processes, hence the test for a positive
    // pid.
    return m_pid > 0 && ::kill(m_pid, signal) == 0;
}

std::string StoreServer::Output() const
{
    std::ifstream in(m_outputPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Connection::Connection(int port) : m_port(port) {}

Connection::~Connection()
{
    Close();
}

bool Connection::Open()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes left from an earlier connection would be parsed as the first answer on this one.
    m_buffer.clear();
    return true;
}

void Connection::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int Connection::Post(const std::string& body, int timeoutSeconds)
{
    return Exchange(
        "POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        timeoutSeconds);
}

int Connection::Get(const std::string& target, int timeoutSeconds)
{
    return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeoutSeconds);
}

int Connection::Exchange(const std::string& request, int timeoutSeconds)
{
    if (m_fd < 0 && !Open()) {
        return -1;
    }
    // The limit applies to each recv, so it starts again with each chunk, and 0 means no limit. It
    // is set per request because requests on one connection may differ in it.
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request. MSG_NOSIGNAL turns a closed peer into an error
        // here instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            Close();
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    char chunk[4096];
    for (;;) {
        const size_t head = m_buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t length = 0;
            // Leaving out the first letter matches both Content-Length and content-Length; the 14
            // below is the length of this text. A match past the head belongs to the body and is
            // not used, and with no such field the body counts as empty.
            const size_t field = m_buffer.find("ontent-Length:");
            if (field != std::string::npos && field < head) {
                length = std::strtoul(m_buffer.c_str() + field + 14, nullptr, 10);
            }
            if (m_buffer.size() >= head + 4 + length) {
                const int status = std::atoi(m_buffer.c_str() + 9);
                m_lastBody = m_buffer.substr(head + 4, length);
                const bool closing =
                    m_buffer.substr(0, head).find("onnection: close") != std::string::npos;
                m_buffer.erase(0, head + 4 + length);
                if (closing) {
                    Close();
                }
                return status;
            }
        }
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        // 0 means the peer closed, negative an error or the time limit. Closing also drops an
        // answer that comes late, which the next request would otherwise take as its own.
        if (got <= 0) {
            Close();
            return -1;
        }
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // unsigned char, because a signed one would make UTF-8 bytes negative and send them to the
    // control character branch.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Envelope(const std::string& record, const std::string& key)
{
    std::string cipher;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(key, record, cipher)) {
        return std::string();
    }
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

std::string FileRecord(const std::string& uploadName, const std::string& content,
                       const std::string& uuid)
{
    // compressBound gives the largest size the packed data can have; compress2 then writes the
    // real size into the same variable, and the resize drops the unused zeros before base64.
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &size,
              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
              6);
    packed.resize(size);
    return R"({"app_name":"vexil_client","client_ip":"10.20.30.40","cur_version":"7.1.0",)"
           R"("type":"log","file_type":"core","logfile":)" +
           JsonString(uploadName) + R"(,"base64":1,"vm_id":"","uuid":)" + JsonString(uuid) +
           R"(,"compress":"zlib","logdata":")" + zub::CAlgorithmUtil::toBase64(packed) + "\"}";
}

std::string ErrorRecord(const std::string& text, int errorNumber, const std::string& uuid)
{
    return R"({"type":"err_log","vm_id":"","app_name":"vexil-agent","identity_ip":"10.20.30.40",)"
           R"("error_no":)" +
           std::to_string(errorNumber) + R"(,"app_version":"7.1.0","logdata":)" + JsonString(text) +
           R"(,"uuid":)" + JsonString(uuid) + "}";
}
