// A running `vexil-report console` handing a large core dump to readers that
// take their time: what the server holds stays bounded by its buffers, not by
// the dump's size times the readers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RawHttp.h"
#include "Store.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

using namespace store;

using namespace model;

using Clock = std::chrono::steady_clock;

constexpr size_t kBlobBytes = 96u * 1024 * 1024;
constexpr int kSlowReaders = 6;
// Far below one copy of the dump; far above the network buffers.
constexpr long kMaxGrowthKb = 24 * 1024;

// The kB figure of a line of /proc/PID/status ("VmHWM:  1234 kB"); -1 if absent.
long StatusKb(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = name + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

std::string Content()
{
    std::string content(kBlobBytes, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 131) ^ (i >> 12));
    }
    return content;
}

// A store in dir holding one core dump of content; its event's id.
int64_t StoreDump(const std::string& dir, const std::string& content)
{
    std::string error;
    StoreOptions options;
    options.location = dir;
    std::unique_ptr<Store> store = OpenStore(options, error);
    EXPECT_NE(store, nullptr) << error;
    if (store == nullptr) {
        return 0;
    }
    Event event;
    event.receivedMs = 1797724800000;
    event.peer = "127.0.0.1:40000";
    event.kind = EventKind::kCoreDump;
    event.app = "vexil-agent";
    event.hostUuid = "host-1";
    event.hostIp = "10.0.0.1";
    event.title = "core dump of vexil-agent";
    event.fingerprint = "fp-dump";
    event.groupingVersion = 1;
    event.record = R"({"type":"core_dump"})";
    event.fileName = "core.1";
    event.bodySize = 100;
    EXPECT_EQ(store->Blobs().Put(content, event.blobSha256, error), BlobStore::PutResult::kStored)
        << error;
    event.blobSize = static_cast<int64_t>(content.size());
    std::vector<Event> batch = {event};
    EXPECT_TRUE(store->Append(batch, error).stored()) << error;
    return batch[0].id;
}

// A connection that asks for the download and reads until want bytes of the
// reply are in (or the deadline); what it read.
class Reader {
public:
    Reader(int port, int64_t eventId) : m_fd(ConnectLoopback(port))
    {
        const std::string request = "GET /api/events/" + std::to_string(eventId) +
                                    "/download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (m_fd >= 0 && ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(request.size())) {
            Close();
        }
    }
    ~Reader() { Close(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ReadUntil(size_t want, Clock::time_point deadline)
    {
        char buffer[65536];
        while (m_fd >= 0 && m_reply.size() < want && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                Close();
                break;
            }
            m_reply.append(buffer, static_cast<size_t>(got));
        }
        return m_reply.size() >= want;
    }
    const std::string& reply() const { return m_reply; }

private:
    void Close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int m_fd;
    std::string m_reply;
};

TEST(ConsoleDownloadMemory, SlowReadersOfALargeDumpLeaveTheServersMemoryBounded)
{
    TempDir dir;
    const std::string content = Content();
    const int64_t eventId = StoreDump(dir.file("out"), content);
    ASSERT_GT(eventId, 0);
    {
        std::ofstream conf(dir.file("console.conf"));
        conf << "store = " << dir.file("out") << "\nconsole = 127.0.0.1:0\n";
    }
    StoreServer console(dir.path(), "unused");
    ASSERT_TRUE(console.StartCommand({"console", "--conf", dir.file("console.conf")},
                                     "console on http://127.0.0.1:"))
        << console.Output();
    // The store opened and a first answer given: what the server holds idle.
    ASSERT_EQ(StatusOf(RawRequest(console.port(),
                                  "GET /api/issues HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\nConnection: close\r\n\r\n")
                           .reply),
              200);
    const long idleKb = StatusKb(console.pid(), "VmHWM");
    ASSERT_GT(idleKb, 0);

    // Each reader takes the answer's head and the first bytes, then stops.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kSlowReaders; ++i) {
        readers.push_back(std::make_unique<Reader>(console.port(), eventId));
    }
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->ReadUntil(64 * 1024, deadline)) << reader->reply().substr(0, 200);
        EXPECT_EQ(StatusOf(reader->reply()), 200);
    }
    // Meanwhile the console answers others.
    EXPECT_EQ(StatusOf(RawRequest(console.port(),
                                  "GET /api/server HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\nConnection: close\r\n\r\n")
                           .reply),
              200);
    const long busyKb = StatusKb(console.pid(), "VmHWM");
    EXPECT_LT(busyKb - idleKb, kMaxGrowthKb)
        << "peak " << busyKb << " kB against " << idleKb << " kB idle, for " << kSlowReaders
        << " readers of a " << kBlobBytes / 1024 << " kB dump";

    // A reader that keeps on gets every byte.
    Reader whole(console.port(), eventId);
    ASSERT_TRUE(whole.ReadUntil(content.size(), deadline));
    const size_t headEnd = whole.reply().find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(
        whole.reply().substr(0, headEnd).find("Content-Length: " + std::to_string(content.size())),
        std::string::npos);
    ASSERT_TRUE(whole.ReadUntil(headEnd + 4 + content.size(), deadline));
    EXPECT_TRUE(whole.reply().compare(headEnd + 4, content.size(), content) == 0)
        << "the downloaded bytes differ from the dump";
    EXPECT_LT(StatusKb(console.pid(), "VmHWM") - idleKb, kMaxGrowthKb);
    readers.clear();
    EXPECT_EQ(console.Stop(SIGTERM), 0) << console.Output();
}

}  // namespace
