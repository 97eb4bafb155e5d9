// `vexil-report console` over a PostgreSQL store whose contents are in the
// database (blobs = postgresql, from its settings file): a dump another
// server kept downloads whole, and the console's memory stays far below the
// dump's size while it fetches and streams it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "PostgresServer.h"
#include "RawHttp.h"
#include "Store.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

// 48 MiB is 49152 kB against an allowed growth of 24576 kB, so a console that held the whole dump
// in memory even once would go over the limit.
constexpr size_t kBlobBytes = 48u * 1024 * 1024;
// Far below one copy of the dump.
constexpr long kMaxGrowthKb = 24 * 1024;
// AddressSanitizer keeps freed memory in quarantine: no peak to measure.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMeasurable = false;
#else
constexpr bool kPeakMeasurable = true;
#endif

// Reads the kernel's high-water mark of resident memory, in kB, from /proc. The mark does not fall
// when memory is freed, so a short spike between two readings still shows. Gives -1 when the file
// can't be opened or has no such line.
long PeakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the 6 characters of "VmHWM:"; strtol passes over the blanks and stops at the
            // unit.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

TEST(PostgresConsoleDownload, ADumpKeptInTheDatabaseDownloadsWhole)
{
    PostgresServer database;
    ASSERT_TRUE(database.ok()) << database.error();
    std::string content(kBlobBytes, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        // The shifted term changes every 4096 bytes, so a block differs from the next one: byte 0
        // is 0, byte 4096 is 0 ^ 1 = 1.
        content[i] = static_cast<char>((i * 131) ^ (i >> 12));
    }
    // Outlives the block below, whose end closes the writing store before the console starts.
    int64_t eventId = 0;
    {
        store::StoreOptions options;
        options.location = database.url();
        options.blobDirectory = store::kBlobsInDatabase;
        std::string error;
        const std::unique_ptr<store::Store> store = store::OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
        model::Event event;
        event.receivedMs = 1797724800000;
        event.peer = "127.0.0.1:40000";
        event.kind = model::EventKind::kCoreDump;
        event.app = "vexil-agent";
        event.hostUuid = "host-1";
        event.title = "core dump of vexil-agent";
        event.fingerprint = "fp-dump";
        event.record = R"({"type":"core_dump"})";
        event.fileName = "core.1";
        // Has to come before the event is copied into the batch: it fills in the hash by which the
        // event refers to its content.
        ASSERT_EQ(store->Blobs().Put(content, event.blobSha256, error),
                  store::BlobStore::PutResult::kStored)
            << error;
        event.blobSize = static_cast<int64_t>(content.size());
        std::vector<model::Event> batch = {event};
        ASSERT_TRUE(store->Append(batch, error).stored()) << error;
        // Append sets the id in the batch's copy, not in event.
        eventId = batch[0].id;
    }

    TempDir dir;
    {
        // The inner block closes the file, and so flushes it, before the console reads it.
        std::ofstream conf(dir.file("console.conf"));
        conf << "store = " << database.url() << "\nblobs = postgresql\nconsole = 127.0.0.1:0\n";
    }
    StoreServer console(dir.path(), "unused");
    ASSERT_TRUE(console.StartCommand({"console", "--conf", dir.file("console.conf")},
                                     "console on http://127.0.0.1:"))
        << console.Output();
    // An ordinary request is answered first, so that its memory counts in the baseline and not as
    // growth of the download.
    ASSERT_EQ(StatusOf(RawRequest(console.port(),
                                  "GET /api/issues HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\nConnection: close\r\n\r\n")
                           .reply),
              200);
    const long idleKb = PeakKb(console.pid());
    ASSERT_GT(idleKb, 0);

    RawOptions options;
    options.wait = std::chrono::seconds(120);
    const std::string reply =
        RawRequest(console.port(),
                   "GET /api/events/" + std::to_string(eventId) +
                       "/download HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   options)
            .reply;
    EXPECT_EQ(StatusOf(reply), 200) << reply.substr(0, 300);
    const size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The 4 is the length of the blank line's "\r\n\r\n"; everything after it must be the dump
    // alone.
    EXPECT_EQ(reply.size() - headEnd - 4, content.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both 48 MiB strings.
    EXPECT_TRUE(reply.compare(headEnd + 4, std::string::npos, content) == 0)
        << "the downloaded bytes differ from the dump";
    if (kPeakMeasurable) {
        EXPECT_LT(PeakKb(console.pid()) - idleKb, kMaxGrowthKb);
    }
    EXPECT_EQ(console.Stop(SIGTERM), 0) << console.Output();
}

}  // namespace
