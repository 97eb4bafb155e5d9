// The report server tried as an attacker would, on loopback: one case per
// way of hurting it, each against a running `vexil-report serve`, each
// asserting what an operator needs: answered in time, the right status, the
// server alive, its memory bounded, nothing acknowledged lost. Each case
// prints its figures ("figure: ...").

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "JsonBounds.h"
#include "RawHttp.h"
#include "ReceiverProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rows hand this key to the server and encrypt with it, so one constant keeps both ends in
// step. RowNoCoreDump also searches the server's error output for it.
const std::string kKey = "H4rd#n3d";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros, while Clang answers through __has_feature, so both are
// asked. RowLargeArrays reads the result before it limits the server's address space.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
// value. A failed encryption marks the test failed and the caller carries on with whatever is in
// cipher.
std::string HexOf(const std::string& plain)
{
    std::string cipher;
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, plain, cipher));
    return zub::CAlgorithmUtil::toHex(cipher);
}

// The payload travels as hex digits, so it needs no JSON escaping here, whatever bytes it holds.
// That lets a row wrap malformed or deeply nested records.
std::string Envelope(const std::string& plain)
{
    return R"({"version":1,"data":")" + HexOf(plain) + R"("})";
}

// Both arguments are pasted in without escaping. A quote or a raw control byte would break the
// record, but JSON escapes pass through as written, which RowHostileTexts relies on.
std::string ErrorRecord(const std::string& app, const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":")" + app +
           R"(","identity_ip":"10.9.8.7","error_no":7,"app_version":"5","logdata":")" + text +
           R"(","uuid":"u"})";
}

// The compressed bytes are binary, hence the base64 step. The caller does the compression, so it
// alone decides how far the record expands on the server.
std::string FileRecord(const std::string& logfile, const std::string& compressed)
{
    return R"({"app_name":"vexil_client","client_ip":"10.9.8.7","cur_version":"5",)"
           R"("type":"log","file_type":"core","logfile":")" +
           logfile + R"(","base64":1,"vm_id":"","uuid":"u","compress":"zlib","logdata":")" +
           zub::CAlgorithmUtil::toBase64(compressed) + R"("})";
}

// Content-Length counts the body exactly, so several of these requests can be joined end to end
// and still be told apart, as the pipelining row does.
std::string PostRequest(const std::string& body, const std::string& extra = "")
{
    return "POST /update HTTP/1.1\r\nHost: h\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Figure(const std::string& text)
{
    std::printf("figure: %s\n", text.c_str());
    // Flushed at once, so the figure is out even if a later step crashes the test while stdout is
    // a pipe.
    std::fflush(stdout);
}

// The attribute has the compiler check the arguments against the format string, as it does for
// printf.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters and still terminated, so a long figure loses its tail
    // and does not overrun the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The server answers an honest report at once.
void ExpectAlive(ReceiverProcess& receiver)
{
    // The honest report adds a record to the journal. Rows that count records must count before
    // this call or allow for one more, with the text "still serving".
    const auto start = Clock::now();
    EXPECT_EQ(receiver.Post(Envelope(ErrorRecord("alive", "still serving"))), 200);
    EXPECT_LT(SecondsSince(start), 5.0);
}

// Being a set, it folds equal texts into one, so comparing its size with the number of records
// shows up duplicates. Lines without a record or its logdata are passed over.
std::set<std::string> JournalTexts(const std::string& path)
{
    std::set<std::string> texts;
    for (const rapidjson::Document& line : ReadJournal(path)) {
        if (line.IsObject() && line.HasMember("record") && line["record"].HasMember("logdata")) {
            texts.insert(line["record"]["logdata"].GetString());
        }
    }
    return texts;
}

// A connection that sends its request a byte at a time; closed tells
// whether the server has ended it.
class Drip {
public:
    // The object owns the descriptor and closes it on destruction. The rows hold it through
    // unique_ptr, since a copy would close the same descriptor twice.
    explicit Drip(int port) : m_fd(ConnectLoopback(port)) {}
    ~Drip()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Sends up to count bytes, then looks once for the server's end without waiting. With count 0
    // it is a pure probe. It returns true while the connection still looks open.
    bool Step(const std::string& text, size_t count)
    {
        for (size_t i = 0; i < count && !closed; ++i) {
            // m_sent carries on between calls, and the remainder starts the text over when it runs
            // out. The text must not be empty, or this divides by zero.
            const char byte = text[m_sent++ % text.size()];
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            if (::send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                closed = true;
            }
        }
        char buffer[256];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is an orderly close, and an error other than "nothing to read yet" is a broken
        // connection. Reply bytes still waiting count as open, so a close behind them is seen only
        // by a later call.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed = true;
        }
        return !closed;
    }
    bool closed = false;

private:
    int m_fd;
    size_t m_sent = 0;
};

// A connection to the loopback port from the given source address
// (127.0.0.0/8 is all loopback); -1 when it cannot be made.
int ConnectFrom(const char* source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Whether the server has closed fd (what it sent before is dropped).
bool ClosedByServer(int fd)
{
    char buffer[512];
    for (int i = 0; i < 64; ++i) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
        if (got < 0) {
            return false;
        }
    }
    return false;
}

// Connections the test holds open, each closed at the end.
class HeldConnections {
public:
    ~HeldConnections()
    {
        for (const int fd : fds) {
            ::close(fd);
        }
    }
    size_t ClosedByServerCount() const
    {
        size_t closed = 0;
        for (const int fd : fds) {
            closed += ClosedByServer(fd) ? 1 : 0;
        }
        return closed;
    }
    std::vector<int> fds;
};

// Returns an empty string when the tool is not installed, and the caller then skips the backlog
// check without failing.
std::string SsPath()
{
    for (const char* path : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// One test case. The number becomes part of the test's name, so it must be unique within an
// instantiation; the title is only printed.
struct Row {
    int number;
    const char* title;
    std::function<void(TempDir&)> run;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as Row. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << "row " << row.number << ": " << row.title;
}

void RowDeepBrackets(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    const auto start = Clock::now();
    // The brackets go out bare, without an envelope, so the first parser to see the body meets
    // them. A parser that recursed once per bracket would need 150,000 nested calls.
    EXPECT_EQ(receiver.Post(std::string(150000, '[')), 400);
    Figure(Format("150,000 '[' answered 400 in %.3f s", SecondsSince(start)));
    ExpectAlive(receiver);
}

void RowManyHeaderLines(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    // A peak never falls, so the difference taken after the clients finish includes the worst
    // moment in between, even if the memory has been given back by then.
    const long before = receiver.PeakRssKb();
    std::string head = "POST /update HTTP/1.1\r\nHost: h\r\n";
    // Each line is about 8 kB, so the thousand of them give each client a header block of some 8
    // MB. The Content-Length after them is valid, leaving the headers as the only thing to refuse.
    for (int i = 0; i < 1000; ++i) {
        head += "X-" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
    }
    head += "Content-Length: 2\r\n\r\n{}";
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::vector<RawExchange> exchanges;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            RawOptions options;
            options.replies = 0;
            const RawExchange exchange = RawRequest(receiver.port(), head, options);
            // The lock covers only the push, so the eight exchanges themselves run side by side.
            std::lock_guard<std::mutex> lock(mutex);
            exchanges.push_back(exchange);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const double seconds = SecondsSince(start);
    for (const RawExchange& exchange : exchanges) {
        // Answered, though the client was still sending when the answer went.
        EXPECT_EQ(StatusOf(exchange.reply), 431) << exchange.reply;
        EXPECT_TRUE(exchange.closed);
    }
    const long grown = receiver.PeakRssKb() - before;
    EXPECT_LT(grown, 64 * 1024) << "kB";
    Figure(Format("8 x 8 MB of 8,000-byte header lines refused in %.2f s, peak RSS grew %.0f kB",
                  seconds, static_cast<double>(grown)));
    ExpectAlive(receiver);
}

void RowLargeArrays(TempDir& dir)
{
    ReceiverOptions options;
    // AddressSanitizer and ThreadSanitizer reserve far more address space than this for their
    // shadow memory, so a sanitized server could not start under the limit.
    if (!kSanitized) {
        options.addressSpaceBytes = 2ull << 30;
    }
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    std::string array = "[";
    // About 8.4 million elements come out of this. At 16 bytes each, a parsed tree would take 128
    // MiB, and sixteen of them the whole 2 GiB address space, while the bodies as text come to
    // only 256 MiB.
    while (array.size() < 16u * 1024 * 1024 - 2) {
        array += "0,";
    }
    // The string grows from 1 by twos, so the loop ends at 16,777,215 characters. Cutting to
    // 16,777,214 drops the last comma, and the closing bracket brings the body to one byte under
    // 16 MiB.
    array.resize(16u * 1024 * 1024 - 2);
    if (array.back() == ',') {
        array.back() = '0';
    }
    array += "]";
    const long before = receiver.PeakRssKb();
    const auto start = Clock::now();
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            const int status = receiver.Post(array);
            // 400 for the shape, 503 when the memory for bodies is taken.
            EXPECT_TRUE(status == 400 || status == 503) << status;
            refused += status == 400 || status == 503 ? 1 : 0;
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // Sampled after all clients are joined, so the peak covers the time when the sixteen bodies
    // were held together.
    const long grown = receiver.PeakRssKb() - before;
    EXPECT_EQ(refused.load(), 16);
    EXPECT_LT(grown, 700 * 1024) << "kB";
    Figure(Format("16 x 16 MiB JSON arrays refused in %.2f s, peak RSS grew %.0f MB",
                  SecondsSince(start), static_cast<double>(grown) / 1024));
    ExpectAlive(receiver);
}

void RowSlowClients(TempDir& dir)
{
    ReceiverOptions options;
    // The honest reports' bound stays below the deadline: a server that held
    // them until the drips are dropped fails it. Both leave room for a busy
    // machine, where an honest report alone has waited seconds.
    options.extraArgs = {"--request-deadline", "6", "--idle-timeout", "10"};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());

    const std::string ss = SsPath();
    if (!ss.empty()) {
        const ProgramResult listing =
            RunProgram({ss, "-ltnH", "sport = :" + std::to_string(receiver.port())}, "");
        int recvQ = 0;
        int backlog = 0;
        char state[32] = {0};
        ASSERT_EQ(std::sscanf(listing.out.c_str(), "%31s %d %d", state, &recvQ, &backlog), 3)
            << listing.out;
        EXPECT_GE(backlog, 511);
        Figure(Format("listen backlog %d", backlog));
    }

    std::vector<std::unique_ptr<Drip>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Drip>(receiver.port()));
    }
    std::vector<std::unique_ptr<Drip>> drips;
    for (int i = 0; i < 8; ++i) {
        drips.push_back(std::make_unique<Drip>(receiver.port()));
    }
    const std::string request = PostRequest(Envelope(ErrorRecord("slow", "drip")));
    const auto start = Clock::now();
    double worst = 0;
    double closedAfter = -1;
    for (int tick = 0; tick < 60 && closedAfter < 0; ++tick) {
        size_t open = 0;
        for (auto& drip : drips) {
            open += drip->Step(request, 1) ? 1 : 0;
        }
        if (open == 0) {
            closedAfter = SecondsSince(start);
        }
        if (tick % 4 == 0) {
            const auto posted = Clock::now();
            EXPECT_EQ(receiver.Post(Envelope(ErrorRecord("honest", "beside the slow"))), 200);
            worst = std::max(worst, SecondsSince(posted));
        }
        std::this_thread::sleep_for(500ms);  // 2 bytes a second
    }
    size_t idleOpen = 0;
    for (auto& connection : idle) {
        idleOpen += connection->Step(request, 0) ? 1 : 0;
    }
    EXPECT_LT(worst, 4.0);
    EXPECT_GE(closedAfter, 5.5);
    EXPECT_LT(closedAfter, 15.0);
    EXPECT_EQ(idleOpen, 0u);
    Figure(
        Format("8 drips at 2 bytes/s and 200 idle: honest reports within %.3f s, drips closed "
               "after %.1f s",
               worst, closedAfter));

    // A stop while slow clients hang on.
    std::vector<std::unique_ptr<Drip>> more;
    for (int i = 0; i < 8; ++i) {
        more.push_back(std::make_unique<Drip>(receiver.port()));
        more.back()->Step(request, 10);
    }
    const auto stopping = Clock::now();
    EXPECT_EQ(receiver.Stop(SIGTERM), 0);
    EXPECT_LT(SecondsSince(stopping), 10.0);
    Figure(Format("SIGTERM with 8 slow clients: stopped in %.2f s", SecondsSince(stopping)));
}

void RowKilledAndFullDisk(TempDir& dir)
{
    constexpr int kAckedBeforeKill = 8;
    ReceiverProcess receiver(dir.path(), kKey);
    const std::string filler(512 * 1024, 'k');
    size_t acknowledged = 0;
    size_t lost = 0;
    std::set<std::string> acked;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(receiver.Start());
        std::mutex mutex;
        std::atomic<bool> stop{false};
        std::atomic<int> ackedThisRound{0};
        std::vector<std::thread> agents;
        for (int a = 0; a < 4; ++a) {
            agents.emplace_back([&, a] {
                for (int r = 0; r < 200 && !stop; ++r) {
                    const std::string text = "r" + std::to_string(round) + "a" + std::to_string(a) +
                                             "n" + std::to_string(r) + filler;
                    if (receiver.Post(Envelope(ErrorRecord("killed", text))) == 200) {
                        std::lock_guard<std::mutex> lock(mutex);
                        acked.insert(text);
                        ++ackedThisRound;
                    }
                }
            });
        }
        // Killed once the agents are well under way, whatever the machine's
        // speed: a few reports acknowledged, more in flight.
        const auto started = Clock::now();
        while (ackedThisRound < kAckedBeforeKill && SecondsSince(started) < 60) {
            std::this_thread::sleep_for(10ms);
        }
        receiver.Stop(SIGKILL);
        stop = true;
        for (std::thread& agent : agents) {
            agent.join();
        }
        EXPECT_GE(ackedThisRound.load(), kAckedBeforeKill) << "round " << round;
    }
    ASSERT_TRUE(receiver.Start());  // repairs a torn last line
    const std::set<std::string> kept = JournalTexts(receiver.journalPath());
    for (const std::string& text : acked) {
        ++acknowledged;
        lost += kept.count(text) == 0 ? 1 : 0;
    }
    EXPECT_GT(acknowledged, 0u);
    EXPECT_EQ(lost, 0u);
    Figure(Format("kill -9 under 512 KB reports, 3 rounds: %zu acknowledged, %zu lost",
                  acknowledged, lost));

    // A disk that fills: the file size limit makes writes fail partway.
    const long long journalSize = static_cast<long long>(
        std::ifstream(receiver.journalPath(), std::ios::ate | std::ios::binary).tellg());
    const rlimit small{static_cast<rlim_t>(journalSize + 1200 * 1024),
                       static_cast<rlim_t>(RLIM_INFINITY)};
    ASSERT_EQ(::prlimit(receiver.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    std::set<std::string> fullAcked;
    int refusedWhenFull = 0;
    for (int r = 0; r < 6; ++r) {
        const std::string text = "full" + std::to_string(r) + filler;
        const int status = receiver.Post(Envelope(ErrorRecord("full", text)));
        if (status == 200) {
            fullAcked.insert(text);
        } else {
            EXPECT_TRUE(status == 500 || status == 507) << status;
            ++refusedWhenFull;
        }
    }
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(receiver.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
    EXPECT_GT(refusedWhenFull, 0);
    ExpectAlive(receiver);
    const std::set<std::string> afterFull = JournalTexts(receiver.journalPath());
    for (const std::string& text : fullAcked) {
        EXPECT_EQ(afterFull.count(text), 1u);
    }
    EXPECT_EQ(ReadJournal(receiver.journalPath()).size(),
              JournalTexts(receiver.journalPath()).size());
    Figure(Format("disk full: %d of 6 refused, %zu acknowledged and kept, journal whole",
                  refusedWhenFull, fullAcked.size()));
}

void RowUnreadOutput(TempDir& dir)
{
    ReceiverOptions options;
    options.readOutput = false;
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    const auto start = Clock::now();
    std::atomic<int> accepted{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < 4; ++a) {
        agents.emplace_back([&, a] {
            for (int r = 0; r < 500 && SecondsSince(start) < 200; ++r) {
                const std::string text = "unread " + std::to_string(a) + "/" + std::to_string(r);
                accepted += receiver.Post(Envelope(ErrorRecord("quiet", text))) == 200 ? 1 : 0;
            }
        });
    }
    for (std::thread& agent : agents) {
        agent.join();
    }
    EXPECT_EQ(accepted.load(), 2000);
    EXPECT_EQ(ReadJournal(receiver.journalPath()).size(), 2000u);
    Figure(Format("2,000 reports with nobody reading the output: %d answered 200 in %.2f s",
                  accepted.load(), SecondsSince(start)));
}

void RowZlibBombs(TempDir& dir)
{
    ReceiverOptions options;
    options.extraArgs = {"--client-quota", "256M"};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    // Zeros compress at close to a thousand to one, so the upload is tiny beside the 120 MiB it
    // unpacks to. A quota that counted only received bytes would not notice it.
    const std::string bomb = zub::CZipUtil::zlibCompress(std::string(120u * 1024 * 1024, '\0'));
    const std::string body = Envelope(FileRecord("bomb", bomb));
    const auto start = Clock::now();
    std::vector<int> statuses;
    // Sent one after another, so the order of the answers is fixed. Two unpacked files make 240
    // MiB, inside the 256 MiB quota; a third would make 360 MiB.
    for (int i = 0; i < 5; ++i) {
        statuses.push_back(receiver.Post(body));
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429, 429}));
    const unsigned long long stored = [&] {
        // Adds up the sizes on disk, so the quota is checked against what was really stored and
        // not only against the status codes.
        unsigned long long total = 0;
        for (const std::string& name : TempDir::entries(receiver.outDir() + "/files")) {
            struct stat info;
            if (::stat((receiver.outDir() + "/files/" + name).c_str(), &info) == 0) {
                total += static_cast<unsigned long long>(info.st_size);
            }
        }
        return total;
    }();
    EXPECT_LE(stored, 256ull << 20);
    Figure(Format("5 bombs of 120 MiB: %llu MB stored in %.2f s, then 429", stored >> 20,
                  SecondsSince(start)));
    ExpectAlive(receiver);
    receiver.Stop();

    // Below the free-space floor nothing more is taken.
    TempDir other;
    ReceiverOptions floor;
    // About 10^18 bytes, more than the disk can have free, yet small enough for a 64-bit count, so
    // the very first report is refused.
    floor.extraArgs = {"--min-free", "1000000000G"};
    ReceiverProcess full(other.path(), kKey, floor);
    ASSERT_TRUE(full.Start());
    EXPECT_EQ(full.Post(Envelope(ErrorRecord("floor", "no room"))), 507);
    EXPECT_TRUE(ReadJournal(full.journalPath()).empty());
}

void RowManyMemoryMaps(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    // The names an earlier run left: "smaps", "smaps-1" ... "smaps-9999".
    ::mkdir((receiver.outDir()).c_str(), 0700);
    ::mkdir((receiver.outDir() + "/files").c_str(), 0700);
    // Laid down before the server starts, so it meets them as existing files. One that tried the
    // suffixes in turn for each upload would make some 10,000 attempts every time.
    for (int i = 0; i < 10000; ++i) {
        const std::string name = i == 0 ? "smaps" : "smaps-" + std::to_string(i);
        std::ofstream(receiver.outDir() + "/files/" + name) << "old";
    }
    ASSERT_TRUE(receiver.Start());
    const std::string body = Envelope(FileRecord("smaps", zub::CZipUtil::zlibCompress("map")));
    const auto start = Clock::now();
    std::atomic<int> accepted{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < 4; ++a) {
        agents.emplace_back([&] {
            for (int r = 0; r < 25; ++r) {
                accepted += receiver.Post(body) == 200 ? 1 : 0;
            }
        });
    }
    for (std::thread& agent : agents) {
        agent.join();
    }
    EXPECT_EQ(accepted.load(), 100);
    // 10,000 old files plus 4 x 25 new ones: each upload got a name of its own and none replaced
    // another.
    EXPECT_EQ(TempDir::entries(receiver.outDir() + "/files").size(), 10100u);
    Figure(Format("100 memory maps beside 10,000 old ones: %d answered 200 in %.2f s",
                  accepted.load(), SecondsSince(start)));
}

void RowFraming(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    // The body is a valid report and length states its true size, so a 400 can come only from the
    // framing around it.
    const std::string body = Envelope(ErrorRecord("framing", "smuggled?"));
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* label;
        std::string request;
    };
    // Each request has a single oddity. The NUL is added as a one-character string, because inside
    // a literal it would end the text there.
    const Case cases[] = {
        {"two different Content-Length headers",
         "POST /update HTTP/1.1\r\nHost: h\r\n" + length + "Content-Length: 5\r\n\r\n" + body},
        {"Transfer-Encoding : chunked",
         "POST /update HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n" + length + "\r\n" +
             body},
        {"a header line without a colon",
         "POST /update HTTP/1.1\r\nHost: h\r\nno colon here\r\n" + length + "\r\n" + body},
        {"NUL in a header line", "POST /update HTTP/1.1\r\nHost: h\r\nX-Note: a" +
                                     std::string(1, '\0') + "b\r\n" + length + "\r\n" + body},
        {"a folded header line",
         "POST /update HTTP/1.1\r\nHost: h\r\nX-Note: a\r\n b\r\n" + length + "\r\n" + body},
        {"HTTP/1.1 without Host", "POST /update HTTP/1.1\r\n" + length + "\r\n" + body},
    };
    const size_t before = ReadJournal(receiver.journalPath()).size();
    int answered400 = 0;
    for (const Case& c : cases) {
        const RawExchange exchange = RawRequest(receiver.port(), c.request);
        EXPECT_EQ(StatusOf(exchange.reply), 400) << c.label << ": " << exchange.reply;
        answered400 += StatusOf(exchange.reply) == 400 ? 1 : 0;
    }
    // Checked before the honest report below, which adds a record of its own.
    EXPECT_EQ(ReadJournal(receiver.journalPath()).size(), before);
    Figure(Format("framing: %d of %zu ambiguous requests answered 400", answered400,
                  std::size(cases)));
    ExpectAlive(receiver);
}

void RowPipeliningAndHalfClose(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    // All three requests go out as one string, so the server must keep what it has read beyond the
    // first body and treat it as the next request.
    std::string pipelined;
    for (int i = 0; i < 3; ++i) {
        pipelined += PostRequest(Envelope(ErrorRecord("pipe", "pipelined " + std::to_string(i))));
    }
    RawOptions three;
    three.replies = 3;
    const RawExchange exchange = RawRequest(receiver.port(), pipelined, three);
    EXPECT_EQ(StatusesOf(exchange.reply), (std::vector<int>{200, 200, 200})) << exchange.reply;

    RawOptions halfClose;
    // The server sees the end of the input right after the request and must still send its answer,
    // not take the close as the client having left.
    halfClose.halfClose = true;
    const RawExchange halfClosed = RawRequest(
        receiver.port(), PostRequest(Envelope(ErrorRecord("half", "half-closed"))), halfClose);
    EXPECT_EQ(StatusOf(halfClosed.reply), 200) << halfClosed.reply;
    const std::set<std::string> kept = JournalTexts(receiver.journalPath());
    // Three pipelined texts and the half-closed one.
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept.count("half-closed"), 1u);
    Figure(Format("3 pipelined: %zu answered; half-closed client answered %d",
                  StatusesOf(exchange.reply).size(), StatusOf(halfClosed.reply)));
}

void RowHostileTexts(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    EXPECT_EQ(receiver.Post(Envelope(
                  ErrorRecord("agent\\nFORGED line\\u001b[31m\\u0000red", "hostile program name"))),
              200);
    std::string deep = R"({"type":"err_log","x":)";
    for (int i = 0; i < 1000; ++i) {
        deep += "[";
    }
    for (int i = 0; i < 1000; ++i) {
        deep += "]";
    }
    deep += "}";
    EXPECT_EQ(receiver.Post(Envelope(deep)), 400);
    receiver.Stop();
    const std::string output = receiver.Output();
    EXPECT_EQ(output.find("\nFORGED"), std::string::npos) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_NE(output.find("agent\\x0aFORGED line\\x1b[31m\\x00red"), std::string::npos) << output;
    std::ifstream journal(receiver.journalPath());
    std::string line;
    size_t lines = 0;
    while (std::getline(journal, line)) {
        ++lines;
        std::string why;
        EXPECT_EQ(intake::MeasureJson(line, 16, 1u << 30, why), intake::JsonVerdict::kFits) << why;
    }
    EXPECT_EQ(lines, 1u);
    Figure("hostile program name escaped on the operator's output; 1000-deep record refused");
}

void RowNoCoreDump(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    std::ifstream limits("/proc/" + std::to_string(receiver.pid()) + "/limits");
    std::string line;
    bool seen = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) {
            seen = true;
            char soft[32] = {0};
            char hard[32] = {0};
            ASSERT_EQ(std::sscanf(line.c_str() + 18, "%31s %31s", soft, hard), 2) << line;
            EXPECT_STREQ(soft, "0") << line;
            EXPECT_STREQ(hard, "0") << line;
        }
    }
    EXPECT_TRUE(seen);
    if (::getuid() != 0) {
        // A process that may not dump has its /proc files owned by root.
        struct stat info;
        ASSERT_EQ(::stat(("/proc/" + std::to_string(receiver.pid()) + "/environ").c_str(), &info),
                  0);
        EXPECT_EQ(info.st_uid, 0u);
    }

    // Group-readable is the packaged service's way (root:its group 0640);
    // a group other than the server's, or others, are warned about.
    const std::string conf = dir.write("open.conf", "payload_key = " + kKey + "\n");
    struct ModeCase {
        mode_t mode;
        gid_t group;
        bool warned;
    };
    const gid_t own = ::getegid();
    const gid_t other = own == 0 ? 65534 : 0;
    for (const ModeCase& c :
         {ModeCase{0644, own, true}, ModeCase{0604, own, true}, ModeCase{0640, other, true},
          ModeCase{0660, own, true}, ModeCase{0640, own, false}, ModeCase{0600, other, false}}) {
        ::chmod(conf.c_str(), c.mode);
        if (::chown(conf.c_str(), static_cast<uid_t>(-1), c.group) != 0 && c.group != own) {
            continue;  // not ours to give away: only root can
        }
        const ProgramResult result =
            RunProgram({VEXIL_REPORT_BIN, "serve", "--listen", "127.0.0.1:0", "--conf", conf,
                        "--out", dir.file("open")},
                       "", 2);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(result.err.find("readable by group or others (mode " + std::string(mode) + ")") !=
                      std::string::npos,
                  c.warned)
            << mode << " group " << c.group << ": " << result.err;
        EXPECT_EQ(result.err.find(kKey), std::string::npos);
    }
    Figure("core file size limit 0 and no dumps; a 0644 key file is warned about");
}

void RowIdleAtTheLimit(TempDir& dir)
{
    ReceiverOptions options;
    // Idle connections are not timed out while the row runs: only the
    // connection limit decides who stays.
    options.extraArgs = {"--max-connections", "120", "--max-per-address", "60",
                         "--idle-timeout",    "600"};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    HeldConnections idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 50; ++i) {
            const int fd = ConnectFrom(source, receiver.port());
            ASSERT_GE(fd, 0) << source << ": " << std::strerror(errno);
            idle.fds.push_back(fd);
        }
    }
    const auto start = Clock::now();
    int accepted = 0;
    double worst = 0;
    for (int r = 0; r < 40; ++r) {
        const auto posted = Clock::now();
        accepted += receiver.Post(Envelope(ErrorRecord("honest", "at the limit"))) == 200 ? 1 : 0;
        worst = std::max(worst, SecondsSince(posted));
    }
    const size_t closed = idle.ClosedByServerCount();
    EXPECT_EQ(accepted, 40);
    EXPECT_LT(worst, 5.0);
    // The idle ones made room: at least the 30 over the limit, and one for
    // the first honest post (each honest one leaves its room to the next).
    EXPECT_GE(closed, 31u);
    Figure(
        Format("150 idle connections from 3 addresses (limit 120): %d of 40 honest posts "
               "answered 200 in %.2f s (worst %.3f s), %zu idle closed",
               accepted, SecondsSince(start), worst, closed));
}

void RowDescriptorLimit(TempDir& dir)
{
    // The server inherits this process's limit. Lowered for good (only
    // root could raise the hard limit again): the row runs in a process of
    // its own under ctest.
    constexpr rlim_t kLimit = 1024;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max > kLimit) {
        limit = rlimit{kLimit, kLimit};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const ProgramResult warned =
        RunProgram({VEXIL_REPORT_BIN, "serve", "--listen", "127.0.0.1:0", "--conf",
                    dir.write("warn.conf", "payload_key = " + kKey + "\n"), "--out",
                    dir.file("warned"), "--max-connections", "1000"},
                   "", 3);
    EXPECT_NE(warned.err.find("warning: the descriptor limit " + std::to_string(kLimit) +
                              " leaves room for "),
              std::string::npos)
        << warned.err;

    ReceiverOptions options;
    options.extraArgs = {"--max-connections", "1000", "--idle-timeout", "600"};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    HeldConnections idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 200; ++i) {
            const int fd = ConnectFrom(source, receiver.port());
            ASSERT_GE(fd, 0) << source << ": " << std::strerror(errno);
            idle.fds.push_back(fd);
        }
    }
    const auto start = Clock::now();
    int accepted = 0;
    double worst = 0;
    for (int r = 0; r < 30; ++r) {
        const auto posted = Clock::now();
        accepted += receiver.Post(Envelope(ErrorRecord("honest", "few descriptors"))) == 200;
        worst = std::max(worst, SecondsSince(posted));
    }
    EXPECT_EQ(accepted, 30);
    EXPECT_LT(worst, 5.0);
    Figure(
        Format("descriptor limit %d, 400 idle connections (limit 1000): %d of 30 honest posts "
               "answered 200 in %.2f s (worst %.3f s), %zu idle closed",
               static_cast<int>(kLimit), accepted, SecondsSince(start), worst,
               idle.ClosedByServerCount()));
}

void RowSlowBodies(TempDir& dir)
{
    ReceiverOptions options;
    // The attackers' 1 byte every 2 s against a minimum of 1 KiB a second.
    options.extraArgs = {"--min-body-rate", "1K", "--body-rate-window", "2"};
    ReceiverProcess receiver(dir.path(), kKey, options);
    ASSERT_TRUE(receiver.Start());
    // 16 bodies of 16 MiB announced: the whole memory for bodies (256 MiB).
    const std::string head =
        "POST /update HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(16u * 1024 * 1024) +
        "\r\n\r\n";
    std::vector<std::unique_ptr<Drip>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(std::make_unique<Drip>(receiver.port()));
        holders.back()->Step(head + "{", head.size() + 1);
    }
    const std::string honest = Envelope(ErrorRecord("honest", std::string(1u << 20, 'b')));
    const auto start = Clock::now();
    auto dripped = start;
    int status = -1;
    bool sawBusy = false;
    double firstAccepted = -1;
    for (int i = 0; i < 300 && firstAccepted < 0 && SecondsSince(start) < 60; ++i) {
        if (SecondsSince(dripped) >= 2.0) {
            for (auto& holder : holders) {
                holder->Step(" ", 1);
            }
            dripped = Clock::now();
        }
        status = receiver.Post(honest);
        // Refused while the budget is held: a 503, or on a slow machine
        // the connection closed under a body still being sent.
        sawBusy = sawBusy || status == 503 || status < 0;
        if (status == 200) {
            firstAccepted = SecondsSince(start);
        }
        std::this_thread::sleep_for(100ms);
    }
    size_t closed = 0;
    for (auto& holder : holders) {
        closed += holder->Step("", 0) ? 0 : 1;
    }
    // Refused while the budget was held: the attack was real.
    EXPECT_TRUE(sawBusy);
    EXPECT_EQ(status, 200);
    EXPECT_GE(firstAccepted, 0.0);
    EXPECT_LT(firstAccepted, 30.0);
    EXPECT_EQ(closed, 16u);
    Figure(
        Format("16 bodies of 16 MiB at 1 byte per 2 s: closed, first honest 1 MiB report "
               "answered 200 after %.1f s",
               firstAccepted));
    ExpectAlive(receiver);
}

void RowOneAnswer(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    const std::string cases[] = {
        "POST /update HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "POST /update HTTP/1.1\r\nHost: h\r\nContent-Length: 5 \r\n\r\nhello",
        "POST /update HTTP/1.1 x\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    };
    RawOptions untilClosed;
    untilClosed.replies = 0;
    size_t once = 0;
    for (const std::string& request : cases) {
        const RawExchange exchange = RawRequest(receiver.port(), request, untilClosed);
        EXPECT_EQ(StatusesOf(exchange.reply), std::vector<int>{400}) << exchange.reply;
        once += StatusesOf(exchange.reply).size() == 1 ? 1 : 0;
    }
    Figure(Format("%zu of %zu malformed heads answered exactly once", once, std::size(cases)));
    ExpectAlive(receiver);
}

void RowEncodingsAndPaths(TempDir& dir)
{
    ReceiverProcess receiver(dir.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    const std::string body = Envelope(ErrorRecord("disguised", "which path?"));
    struct Case {
        const char* label;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"identity, then gzip",
         PostRequest(body, "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n"), 400},
        {"gzip alone", PostRequest(body, "Content-Encoding: gzip\r\n"), 415},
        {"/update%00",
         "POST /update%00 HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         400},
        {"/%75pdate",
         "POST /%75pdate HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         400},
        {"/update%2F",
         "POST /update%2F HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         404},
    };
    int refused = 0;
    for (const Case& c : cases) {
        const RawExchange exchange = RawRequest(receiver.port(), c.request);
        EXPECT_EQ(StatusOf(exchange.reply), c.status) << c.label << ": " << exchange.reply;
        refused += StatusOf(exchange.reply) == c.status ? 1 : 0;
    }
    EXPECT_TRUE(ReadJournal(receiver.journalPath()).empty());
    Figure(Format("encodings and escaped paths: %d of %zu refused as they should be", refused,
                  std::size(cases)));
    ExpectAlive(receiver);
}

class HardeningTest : public ::testing::TestWithParam<Row> {};

TEST_P(HardeningTest, Holds)
{
    // Each row gets a fresh directory, declared here so that it outlives the servers the row
    // starts inside it.
    TempDir dir;
    GetParam().run(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardeningTest,
    ::testing::Values(Row{1, "deep brackets", RowDeepBrackets},
                      Row{2, "many header lines", RowManyHeaderLines},
                      Row{3, "large arrays", RowLargeArrays}, Row{9, "framing", RowFraming},
                      Row{10, "pipelining and half-close", RowPipeliningAndHalfClose},
                      Row{11, "hostile texts", RowHostileTexts},
                      Row{12, "no core dump", RowNoCoreDump},
                      Row{16, "one answer per request", RowOneAnswer},
                      Row{17, "encodings and escaped paths", RowEncodingsAndPaths}),
    [](const ::testing::TestParamInfo<Row>& row) {
        return "Row" + std::to_string(row.param.number);
    });

// The rows that take seconds each: labelled "slow".
INSTANTIATE_TEST_SUITE_P(
    SlowRows, HardeningTest,
    ::testing::Values(Row{4, "slow clients", RowSlowClients},
                      Row{5, "kill -9 and a full disk", RowKilledAndFullDisk},
                      Row{6, "unread output", RowUnreadOutput}, Row{7, "zlib bombs", RowZlibBombs},
                      Row{8, "many memory maps", RowManyMemoryMaps},
                      Row{13, "idle connections at the limit", RowIdleAtTheLimit},
                      Row{14, "the descriptor limit", RowDescriptorLimit},
                      Row{15, "slow bodies", RowSlowBodies}),
    [](const ::testing::TestParamInfo<Row>& row) {
        return "Row" + std::to_string(row.param.number);
    });

}  // namespace
