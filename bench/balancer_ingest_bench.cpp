// Ingestion through HAProxy into 1, 2 and 3 `vexil-report serve` on one
// PostgreSQL server (fsync on): N keep-alive connections to the balancer
// post valid, encrypted error reports as fast as they are answered, for S
// seconds per receiver count, each count on a database of its own. A 200
// means durable: afterwards the database must hold exactly as many events
// as there were 200s. Prints a Markdown table.
//
// usage: vexil_balancer_ingest_bench [--seconds S] [--connections N] [--receivers 1,2,3]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackDaemon.h"
#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace store::postgres;

// Goes both into each receiver's serve.conf and into Envelope's encryption. The two must agree for
// the receivers to decrypt the reports.
constexpr char kKey[] = "bench-k1";
using Clock = std::chrono::steady_clock;

struct Options {
    int seconds = 10;
    int connections = 64;
    std::vector<int> receivers = {1, 2, 3};
};

std::string Envelope(int i)
{
    const int host = i % 500;
    const std::string record =
        std::string(R"({"type":"err_log","vm_id":"","app_name":"vexil-agent-)") +
        std::to_string(i % 7) + R"(","identity_ip":"10.1.)" + std::to_string(host / 250) + "." +
        std::to_string(host % 250) + R"(","error_no":)" + std::to_string(i % 40) +
        R"(,"app_version":"7.1.0","logdata":"scanner )" + std::to_string(i % 97) +
        ": cannot open /var/lib/vexil/q/" + std::to_string(i) +
        R"(.bin","uuid":"4c4c4544-0042-3510-8052-)" + std::to_string(100000000000 + host) + R"("})";
    std::string cipher;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher)) {
        std::fprintf(stderr, "cannot encrypt\n");
        std::exit(1);
    }
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // Sends small writes at once instead of holding them back to be merged, which would add delay
    // to the measured answers.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After 30 seconds without data recv fails and ReadAnswer returns -1, so a silent server
    // cannot hold up the final join for good.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The status of one answer read from fd, -1 when the connection failed;
// whether the server will close the connection after it.
int ReadAnswer(int fd, std::string& buffer, bool& closing)
{
    // buffer belongs to the connection and lives across calls: a read may bring part of an answer
    // or more than one.
    char chunk[4096];
    for (;;) {
        const size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            // The balancer writes header names in small letters.
            std::string fields = buffer.substr(0, head);
            for (char& c : fields) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // An answer without a content-length field counts as having no body. 15 is the length
            // of "content-length:", and strtoul skips the space after it.
            size_t length = 0;
            const size_t field = fields.find("content-length:");
            if (field != std::string::npos) {
                length = std::strtoul(fields.c_str() + field + 15, nullptr, 10);
            }
            // The answer is complete once the head, the 4 bytes of the blank line and the body are
            // there: with head at 60 and a body of 20 that is 84 bytes. Until then the loop reads
            // on and parses the head again.
            if (buffer.size() >= head + 4 + length) {
                // The status code follows the 9 characters of "HTTP/1.1 ".
                const int status = std::atoi(buffer.c_str() + 9);
                closing = fields.find("connection: close") != std::string::npos;
                // Removes just this answer, so that bytes already read after it are kept for the
                // next call.
                buffer.erase(0, head + 4 + length);
                return status;
            }
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer closed the connection, a negative value an error or the receive
        // timeout.
        if (got <= 0) {
            return -1;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL turns
// a connection closed by the peer into a false result; otherwise SIGPIPE would end the process.
bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// http-server-close ends the connection to a receiver after each answer while the client's stays
// open, so leastconn chooses a receiver for each request and not once per client. A failed
// connection or a 503 is retried, on another receiver if there is one. A receiver leaves the
// rotation after two failed checks and comes back after two good ones.
std::string BalancerConfig(int frontend, const std::vector<int>& ports)
{
    std::string config =
        "global\n    maxconn 4000\n"
        "defaults\n    mode http\n    timeout connect 2s\n    timeout client 130s\n"
        "    timeout server 310s\n    timeout http-request 120s\n"
        "    option http-server-close\n    retries 3\n    option redispatch 1\n"
        "    retry-on conn-failure 503\n"
        "frontend agents\n    bind 127.0.0.1:" +
        std::to_string(frontend) +
        "\n    default_backend receivers\n"
        "backend receivers\n    balance leastconn\n    option httpchk GET /healthz\n"
        "    http-check expect status 200\n    default-server check inter 1s fall 2 rise 2\n";
    for (size_t i = 0; i < ports.size(); ++i) {
        config += "    server receiver" + std::to_string(i + 1) +
                  " 127.0.0.1:" + std::to_string(ports[i]) + "\n";
    }
    return config;
}

struct Run {
    int receivers = 0;
    long accepted = 0;
    long other = 0;
    // Stays -1 when the events could not be counted. accepted is never negative, so such a run
    // cannot pass as exact.
    long stored = -1;
    double seconds = 0;
};

// Sets up the database, receivers and balancer, in that order because each needs the one before,
// then runs the clients and counts the stored events. False means that the setup failed; failed
// requests only add to run.other.
bool RunOnce(PostgresServer& database, const Options& options, int receivers, Run& run)
{
    const std::string name = "bench" + std::to_string(receivers);
    if (!database.CreateDatabase(name)) {
        std::fprintf(stderr, "%s\n", database.error().c_str());
        return false;
    }
    std::vector<std::unique_ptr<LoopbackDaemon>> servers;
    std::vector<int> ports;
    // Not started as a daemon here: it only supplies the one blob path that all the receivers
    // share.
    LoopbackDaemon blobs;
    for (int i = 0; i < receivers; ++i) {
        auto server = std::make_unique<LoopbackDaemon>();
        const int port = FreeLoopbackPort();
        std::string error;
        // The receivers see all traffic coming from the balancer, that is from one address, so
        // --max-per-address is set as high as the balancer's maxconn.
        if (!server->Write("serve.conf", std::string("payload_key = ") + kKey + "\n") ||
            !server->Start(
                {VEXIL_REPORT_BIN, "serve", "--conf", server->file("serve.conf"), "--listen",
                 "127.0.0.1:" + std::to_string(port), "--store", database.url(name), "--blobs",
                 blobs.file("blobs"), "--max-per-address", "4000"},
                port, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        ports.push_back(port);
        servers.push_back(std::move(server));
    }
    LoopbackDaemon balancer;
    const int frontend = FreeLoopbackPort();
    std::string error;
    if (!balancer.Write("haproxy.cfg", BalancerConfig(frontend, ports)) ||
        !balancer.Start({"/usr/sbin/haproxy", "-db", "-f", balancer.file("haproxy.cfg")}, frontend,
                        error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // Every receiver in rotation: two good checks a second apart.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::atomic<bool> stop{false};
    std::atomic<long> accepted{0};
    std::atomic<long> other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < options.connections; ++c) {
        clients.emplace_back([&, c] {
            int fd = -1;
            std::string buffer;
            // Clients step by the number of connections, so no report number is sent twice: with
            // 64 connections, client 3 sends 3, 67, 131 and so on. stop is tested only between
            // requests, so a request under way still gets its answer read and counted. Cutting it
            // off could leave a stored event without a counted 200.
            for (int i = c; !stop; i += options.connections) {
                // A failed connect counts as one answer other than 200, and the next turn tries
                // again with the next number.
                if (fd < 0 && (fd = Connect(frontend)) < 0) {
                    ++other;
                    continue;
                }
                const std::string body = Envelope(i);
                const std::string request =
                    "POST /update HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
                bool closing = false;
                const int status = SendAll(fd, request) ? ReadAnswer(fd, buffer, closing) : -1;
                (status == 200 ? accepted : other)++;
                // The buffer goes with the connection: leftover bytes would otherwise be taken for
                // the start of the next connection's answer.
                if (status < 0 || closing) {
                    ::close(fd);
                    fd = -1;
                    buffer.clear();
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    stop = true;
    for (std::thread& client : clients) {
        client.join();
    }
    // Taken after the join, so the time covers the last answers, which are in accepted too.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.receivers = receivers;
    run.accepted = accepted;
    run.other = other;
    // The balancer is stopped and the receiver objects are destroyed before the events are
    // counted, so that the count is not taken while reports are still coming in.
    balancer.Stop();
    servers.clear();

    auto connection = PgConnection::Open(database.url(name), error);
    PgResult rows;
    // A failed connection or query leaves stored at -1 and the run is still reported, with NO in
    // the last column.
    if (connection != nullptr &&
        connection->Run("SELECT count(*) FROM events", PgParams(), &rows, error)) {
        run.stored = PgInt(rows, 0, 0);
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so an argument in last place is refused before its name is
        // looked at.
        if (i + 1 >= argc) {
            return false;
        }
        if (arg == "--seconds") {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--connections") {
            options.connections = std::atoi(argv[++i]);
        } else if (arg == "--receivers") {
            // The given list replaces the default one: "1,3" gives runs with 1 and 3 receivers, in
            // that order.
            options.receivers.clear();
            std::istringstream list(argv[++i]);
            std::string count;
            while (std::getline(list, count, ',')) {
                options.receivers.push_back(std::atoi(count.c_str()));
            }
        } else {
            return false;
        }
    }
    // atoi turns text that is not a number into 0, so a malformed --seconds or --connections is
    // refused here.
    return options.seconds > 0 && options.connections > 0 && !options.receivers.empty();
}

}  // namespace

// Exits with 2 for bad arguments, and with 1 when the setup fails or the stored events of a run
// differ from its 200s. The table is printed only after all runs are done, so a failed setup
// prints none.
int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: vexil_balancer_ingest_bench [--seconds S] [--connections N] "
                     "[--receivers 1,2,3]\n");
        return 2;
    }
    PostgresServer::Options settings;
    settings.maxConnections = 100;
    PostgresServer database(settings);
    if (!database.ok()) {
        std::fprintf(stderr, "%s\n", database.error().c_str());
        return 1;
    }
    std::vector<Run> runs;
    for (const int receivers : options.receivers) {
        Run run;
        if (!RunOnce(database, options, receivers, run)) {
            return 1;
        }
        runs.push_back(run);
    }
    std::printf("%d connections through HAProxy, %d s per run, %u CPUs\n\n", options.connections,
                options.seconds, std::thread::hardware_concurrency());
    std::printf("| receivers | durable reports/s | not 200 | every 200 stored once |\n");
    std::printf("|---|---|---|---|\n");
    // One run that does not match fails the whole benchmark, but the remaining rows are still
    // printed.
    bool exact = true;
    for (const Run& run : runs) {
        exact = exact && run.stored == run.accepted;
        std::printf("| %d | %.0f | %ld | %s |\n", run.receivers,
                    static_cast<double>(run.accepted) / run.seconds, run.other,
                    run.stored == run.accepted ? "yes" : "NO");
    }
    return exact ? 0 : 1;
}
