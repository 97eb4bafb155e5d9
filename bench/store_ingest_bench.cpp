// Ingestion into the store through a running `vexil-report serve`: N
// keep-alive connections post valid, encrypted error reports (a mix of
// texts, programs and hosts, so that they group into many issues) as fast
// as the server answers. A 200 means durable: afterwards the store must hold
// exactly as many events as there were 200s.
//
// With --pipeline D each connection sends D requests before it reads their
// D answers (HTTP/1.1 pipelining), so that more reports share one sync.
//
// usage: vexil_store_ingest_bench [--seconds S] [--connections N] [--pipeline D]
//                                 [--texts T] [--out DIR] [--keep] [--alerts]
//                                 [--postgres | --store URL] [--reference]
//                                 [--server BIN]
//
// --server: another vexil-report to run (an earlier build, to compare).
//
// --reference: then the same rows written straight into the database (no
// server): for SQLite, transactions of N reports each on one connection, WAL
// and synchronous=FULL; for PostgreSQL, N clients committing a report per
// transaction. Each once with the event row alone, once with its issue,
// host, hour and version rows too, and the run's ratio to the latter.
//
// --alerts: with alert rules on every report (new issue, regression, a spike
// window counted for each issue), delivered by syslog over UDP to a port no
// one reads, to see what the rules cost the intake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PostgresServer.h"
#include "RawInsertReference.h"
#include "Store.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

// Envelope encrypts with this key and main writes it to the server's settings; with different keys
// the server could not decrypt the reports.
constexpr char kKey[] = "bench-k1";

struct Options {
    int seconds = 10;
    int connections = 16;
    int texts = 2000;
    int pipeline = 1;  // requests in flight per connection
    std::string out;
    bool keep = false;
    bool postgres = false;
    std::string store;  // a postgresql:// URL
    bool alerts = false;
    bool reference = false;  // the raw reference after the run
    std::string server = VEXIL_REPORT_BIN;
};

std::string Envelope(const RawReport& report)
{
    std::string cipher;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(kKey, report.record, cipher)) {
        std::fprintf(stderr, "cannot encrypt\n");
        std::exit(1);
    }
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged, which would distort the rate.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering makes recv fail after 30 seconds, so ReadAnswer returns -1 and
    // the client thread can still be joined.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The status of one answer read from fd; -1 when the connection failed.
int ReadAnswer(int fd, std::string& buffer)
{
    char chunk[4096];
    // The buffer belongs to the connection and outlives the call. One recv may bring several
    // pipelined answers, so the buffer is searched first and the socket read only when no whole
    // answer is in it.
    for (;;) {
        const size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t length = 0;
            // Leaving out the first letter matches both "Content-Length:" and "content-Length:".
            // The 14 below is the length of this shortened name.
            const size_t field = buffer.find("ontent-Length:");
            // A match behind the end of the headers belongs to a body or to the next answer and
            // must not be used. Without the header the body counts as empty.
            if (field != std::string::npos && field < head) {
                length = std::strtoul(buffer.c_str() + field + 14, nullptr, 10);
            }
            // Holds back the status until the body has arrived as well; the 4 stands for the blank
            // line that ends the headers.
            if (buffer.size() >= head + 4 + length) {
                // The code follows "HTTP/1.1 ", which is nine characters long.
                const int status = std::atoi(buffer.c_str() + 9);
                // Removes just this answer, so that the start of the next one stays for the
                // following call.
                buffer.erase(0, head + 4 + length);
                return status;
            }
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection; a negative value is an error or the receive
        // timeout.
        if (got <= 0) {
            return -1;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    // send may accept only part of the data, which is likely for a deep pipeline, so it goes on
    // from where the last call stopped.
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole benchmark.
        const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The disk's own figure: milliseconds per 4 KiB write and fdatasync in dir.
double SyncMs(const std::string& dir)
{
    const std::string path = dir + "/sync-probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Shown as a negative time in the disk line; the benchmark itself goes on.
        return -1;
    }
    const std::string block(4096, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        if (::write(fd, block.data(), block.size()) < 0 || ::fdatasync(fd) != 0) {
            break;
        }
    }
    // The divisor is the number of rounds above: 250 ms for all of them give 2.5 ms per write and
    // sync.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        100;
    ::close(fd);
    ::unlink(path.c_str());
    return ms;
}

// The value of the first sample named name in a Prometheus text, or -1.
double Sample(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

// The writer's batches and the time of their commits and syncs, from the
// server's /metrics: where a report's wait went.
void PrintWriterFigures(int port, int64_t stored)
{
    const int fd = Connect(port);
    std::string buffer;
    if (fd < 0 || !SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    char chunk[65536];
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(got));
        if (buffer.find("vexil_sync_seconds_count") != std::string::npos &&
            buffer.find('\n', buffer.find("vexil_sync_seconds_count")) != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    const double batches = Sample(buffer, "vexil_commit_seconds_count");
    const double commitSeconds = Sample(buffer, "vexil_commit_seconds_sum");
    const double syncs = Sample(buffer, "vexil_sync_seconds_count");
    const double syncSeconds = Sample(buffer, "vexil_sync_seconds_sum");
    if (batches <= 0) {
        return;
    }
    std::printf(
        "writer: %.0f batches (%.1f reports each), %.2f ms per commit; %.0f syncs, %.2f ms "
        "each\n",
        batches, static_cast<double>(stored) / batches, commitSeconds * 1000 / batches, syncs,
        syncs > 0 ? syncSeconds * 1000 / syncs : 0.0);
}

// Processor seconds of the server's threads named name so far.
double ThreadSeconds(pid_t server, const std::string& name)
{
    double seconds = 0;
    const std::string tasks = "/proc/" + std::to_string(server) + "/task";
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (named != name) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the parenthesised name: utime and stime are the 12th and 13th.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12) {
                ticks += std::atof(field.c_str());
            }
        }
        seconds += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--connections" && hasValue) {
            options.connections = std::atoi(argv[++i]);
        } else if (arg == "--pipeline" && hasValue) {
            options.pipeline = std::atoi(argv[++i]);
        } else if (arg == "--texts" && hasValue) {
            options.texts = std::atoi(argv[++i]);
        } else if (arg == "--out" && hasValue) {
            options.out = argv[++i];
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--server" && hasValue) {
            options.server = argv[++i];
        } else if (arg == "--reference") {
            options.reference = true;
        } else if (arg == "--alerts") {
            options.alerts = true;
        } else if (arg == "--postgres") {
            options.postgres = true;
        } else if (arg == "--store" && hasValue) {
            options.store = argv[++i];
        } else {
            return false;
        }
    }
    return options.seconds > 0 && options.seconds <= 600 && options.connections > 0 &&
           options.connections <= 256 && options.texts > 0 && options.pipeline > 0 &&
           options.pipeline <= 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: vexil_store_ingest_bench [--seconds S] [--connections N] "
                     "[--pipeline D] [--texts T] [--out DIR] [--keep] [--alerts] "
                     "[--postgres | --store URL] [--reference] [--server BIN]\n");
        return 2;
    }
    char pattern[] = "/tmp/vexil-ingest-bench-XXXXXX";
    const std::string work = options.out.empty() ? ::mkdtemp(pattern) : options.out;
    std::filesystem::create_directories(work);
    const std::string conf = work + "/receiver.conf";
    {
        std::ofstream settings(conf);
        settings << "payload_key = " << kKey << "\n";
        if (options.alerts) {
            settings << "alert_rule = fresh: new-issue\n"
                        "alert_rule = back: regression\n"
                        "alert_rule = burst: spike events=50 minutes=5\n"
                        "alert_rule = storm: kill-self-storm hosts=5 minutes=5\n"
                        "alert_syslog = udp://127.0.0.1:9\n";
        }
    }
    std::filesystem::permissions(
        conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string out = work + "/out";
    const double syncMs = SyncMs(work);
    std::unique_ptr<PostgresServer> postgres;
    if (options.postgres) {
        PostgresServer::Options serverOptions;
        // The server's connections and, for the reference, one per client.
        serverOptions.maxConnections = options.connections + 64;
        postgres = std::make_unique<PostgresServer>(serverOptions);
        if (!postgres->ok()) {
            std::fprintf(stderr, "%s\n", postgres->error().c_str());
            return 1;
        }
        options.store = postgres->url();
    }
    store::StoreOptions storeOptions;
    storeOptions.location = options.store.empty() ? out : options.store;
    storeOptions.blobDirectory = options.store.empty() ? "" : work + "/blobs";
    std::vector<std::string> serveArgs = {options.server, "serve",  "--listen",
                                          "127.0.0.1:0",  "--conf", conf};
    if (options.store.empty()) {
        serveArgs.insert(serveArgs.end(), {"--out", out});
    } else {
        serveArgs.insert(serveArgs.end(), {"--store", options.store, "--blobs", work + "/blobs"});
    }
    std::vector<char*> serveArgv;
    for (std::string& arg : serveArgs) {
        serveArgv.push_back(&arg[0]);
    }
    serveArgv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return 1;
    }
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execv(options.server.c_str(), serveArgv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string first;
    char c = 0;
    while (first.find('\n') == std::string::npos && ::read(pipeFds[0], &c, 1) == 1) {
        first += c;
    }
    const size_t colon = first.rfind(':');
    if (first.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "the server did not start: %s\n", first.c_str());
        return 1;
    }
    const int port = std::atoi(first.c_str() + colon + 1);
    // Nobody needs the operator lines: read and drop them.
    std::thread drain([fd = pipeFds[0]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });

    const std::vector<RawReport> reports = RawReports(options.texts);
    std::vector<std::string> requests;
    for (const RawReport& report : reports) {
        const std::string body = Envelope(report);
        requests.push_back(
            "POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    std::atomic<int64_t> ok{0};
    std::atomic<int64_t> refused{0};
    std::atomic<int64_t> failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < options.connections; ++t) {
        clients.emplace_back([&, t] {
            int fd = Connect(port);
            std::string buffer;
            size_t next = static_cast<size_t>(t) * 7919;
            bool alive = fd >= 0;
            while (alive && std::chrono::steady_clock::now() < end) {
                std::string burst;
                for (int r = 0; r < options.pipeline; ++r) {
                    burst += requests[next++ % requests.size()];
                }
                if (!SendAll(fd, burst)) {
                    ++failed;
                    break;
                }
                for (int r = 0; r < options.pipeline; ++r) {
                    const int status = ReadAnswer(fd, buffer);
                    if (status == 200) {
                        ++ok;
                    } else if (status > 0) {
                        ++refused;
                    } else {
                        ++failed;
                        alive = false;
                        break;
                    }
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintWriterFigures(port, ok.load());
    const double writerSeconds = ThreadSeconds(server, "vexil-writer");
    if (writerSeconds > 0 && ok.load() > 0) {
        std::printf("writer thread: %.1f µs of processor time per report (%.0f %% busy)\n",
                    writerSeconds * 1e6 / static_cast<double>(ok.load()),
                    writerSeconds * 100 / elapsed);
    }
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    drain.join();

    std::string error;
    std::unique_ptr<store::Store> store = store::OpenStore(storeOptions, error);
    store::StoreStats stats;
    if (store == nullptr || !store->Stats(stats, error)) {
        std::fprintf(stderr, "cannot read the store: %s\n", error.c_str());
        return 1;
    }
    double load = 0;
    if (std::FILE* loadavg = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(loadavg, "%lf", &load) != 1) {
            load = 0;
        }
        std::fclose(loadavg);
    }
    std::printf("disk: %.2f ms per 4 KiB write and fdatasync; load average %.1f\n", syncMs, load);
    std::printf("pipeline depth %d, ", options.pipeline);
    std::printf(
        "connections %d, %.1f s: %lld answered 200 (%.0f reports/s), %lld refused, "
        "%lld failed\n",
        options.connections, elapsed, static_cast<long long>(ok.load()),
        static_cast<double>(ok.load()) / elapsed, static_cast<long long>(refused.load()),
        static_cast<long long>(failed.load()));
    std::printf(
        "store: %lld events in %lld issues from %lld hosts; database %lld bytes "
        "(%.0f bytes per event)\n",
        static_cast<long long>(stats.events), static_cast<long long>(stats.issues),
        static_cast<long long>(stats.hosts), static_cast<long long>(stats.databaseBytes),
        stats.events > 0
            ? static_cast<double>(stats.databaseBytes) / static_cast<double>(stats.events)
            : 0.0);
    const bool exact = stats.events == ok.load();
    std::printf("every 200 stored exactly once: %s\n", exact ? "yes" : "NO");
    store.reset();
    if (options.reference) {
        // The same rows written straight into the same kind of database,
        // right after the server's run, on the same disk and load.
        const double reportsPerSecond = static_cast<double>(ok.load()) / elapsed;
        RawFigures raw;
        const bool measured =
            options.store.empty()
                ? RawSqlite(work, reports, options.connections, options.seconds, raw, error)
                : RawPostgres(options.store, reports, options.connections, options.seconds, raw,
                              error);
        if (!measured) {
            std::fprintf(stderr, "cannot measure the raw reference: %s\n", error.c_str());
            return 1;
        }
        std::printf(
            "raw reference (%s, %d %s): events only %.0f reports/s, with issue, host, hour "
            "and version rows %.0f reports/s\n",
            options.store.empty() ? "SQLite WAL, synchronous=FULL" : "PostgreSQL",
            options.connections,
            options.store.empty() ? "reports per transaction" : "clients, a transaction each",
            raw.eventsOnly, raw.withAggregates);
        std::printf("ratio to the raw reference: %.2f (events only: %.2f)\n",
                    raw.withAggregates > 0 ? reportsPerSecond / raw.withAggregates : 0.0,
                    raw.eventsOnly > 0 ? reportsPerSecond / raw.eventsOnly : 0.0);
    }
    if (!options.keep && options.out.empty()) {
        std::filesystem::remove_all(work);
    }
    return exact ? 0 : 1;
}
