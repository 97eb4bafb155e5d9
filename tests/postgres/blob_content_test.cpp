// Contents kept in PostgreSQL (blobs = postgresql): servers on one database
// share nothing on disk, each sees what another kept, identical contents
// are kept once however many servers race on them, and pruning removes what
// no event refers to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "PostgresStore.h"
#include "StoreRules.h"
#include "TempDir.h"

namespace {

using namespace store;
using namespace store::postgres;

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Written as an upload is: piece by piece, never whole.
BlobStore::PutResult WriteStreamed(BlobStore& blobs, const std::string& content,
                                   std::string& sha256)
{
    BlobStore::Writer writer;
    std::string error;
    BlobStore::PutResult result = blobs.Begin(writer, error);
    EXPECT_EQ(result, BlobStore::PutResult::kStored) << error;
    for (size_t at = 0; at < content.size(); at += 65536) {
        EXPECT_TRUE(
            writer.Write(content.data() + at, std::min<size_t>(65536, content.size() - at)));
    }
    EXPECT_TRUE(writer.Finish(sha256, error)) << error;
    result = writer.Commit(error);
    EXPECT_EQ(result, BlobStore::PutResult::kStored) << error;
    return result;
}

int64_t Count(const std::string& url, const std::string& sql)
{
    std::string error;
    auto connection = PgConnection::Open(url, error);
    EXPECT_NE(connection, nullptr) << error;
    PgResult rows;
    if (connection == nullptr || !connection->Run(sql, PgParams(), &rows, error)) {
        ADD_FAILURE() << sql << ": " << error;
        return -1;
    }
    return PgInt(rows, 0, 0);
}

class BlobContentTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.ok()) << m_server.error(); }

    std::unique_ptr<PostgresStore> Open()
    {
        std::string error;
        auto store = PostgresStore::Open(m_server.url(), kBlobsInDatabase, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    PostgresServer m_server;
};

// What one server keeps, another reads back byte for byte, from its own
// private cache; chunks stay small whatever the size.
TEST_F(BlobContentTest, ContentKeptByOneServerIsReadByAnother)
{
    auto first = Open();
    auto second = Open();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Blobs().backed());
    EXPECT_NE(first->Blobs().directory(), second->Blobs().directory());

    const struct {
        const char* what;
        size_t size;
    } cases[] = {{"empty", 0},
                 {"one byte", 1},
                 {"exactly a chunk", 1u << 20},
                 {"a chunk and a byte", (1u << 20) + 1},
                 {"several chunks", (5u << 20) + 12345}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        const std::string content = RandomBytes(c.size, seed++);
        std::string sha256;
        ASSERT_EQ(WriteStreamed(first->Blobs(), content, sha256), BlobStore::PutResult::kStored)
            << c.what;
        EXPECT_TRUE(second->Blobs().Exists(sha256)) << c.what;
        EXPECT_FALSE(TempDir::exists(second->Blobs().PathOf(sha256)))
            << c.what << ": the second server has it on disk before it asked";
        std::string path;
        std::string error;
        ASSERT_TRUE(second->Blobs().LocalPath(sha256, path, error)) << c.what << ": " << error;
        EXPECT_EQ(path.rfind(second->Blobs().directory() + "/", 0), 0u) << path;
        EXPECT_TRUE(TempDir::read(path) == content) << c.what;
        std::string read;
        ASSERT_TRUE(second->Blobs().Read(sha256, read, error)) << error;
        EXPECT_TRUE(read == content) << c.what;
    }
    EXPECT_LE(Count(m_server.url(), "SELECT coalesce(max(octet_length(data)), 0) FROM blob_chunks"),
              1 << 20);
    EXPECT_EQ(Count(m_server.url(), "SELECT count(*) FROM blob_chunks"), 0 + 1 + 1 + 2 + 6);

    // The cache is the store's own and goes with it.
    const std::string cache = second->Blobs().directory();
    second.reset();
    struct stat info;
    EXPECT_NE(::stat(cache.c_str(), &info), 0) << cache << " was left behind";
}

// Servers racing on one content: every upload succeeds and it is kept once.
TEST_F(BlobContentTest, ServersRacingOnOneContentKeepItOnce)
{
    auto first = Open();
    auto second = Open();
    ASSERT_TRUE(first && second);
    const std::string content = RandomBytes((3u << 20) + 7, 42);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        BlobStore& blobs = (i % 2 == 0 ? first : second)->Blobs();
        threads.emplace_back([&blobs, &content, &stored] {
            std::string sha256;
            stored += WriteStreamed(blobs, content, sha256) == BlobStore::PutResult::kStored;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stored, 8);
    EXPECT_EQ(Count(m_server.url(), "SELECT count(*) FROM blob_contents"), 1);
    EXPECT_EQ(Count(m_server.url(), "SELECT count(*) FROM blob_chunks"), 4);
    EXPECT_EQ(Count(m_server.url(), "SELECT sum(octet_length(data)) FROM blob_chunks"),
              static_cast<int64_t>(content.size()));
}

// Content that comes back other than it was kept is refused, and nothing
// of it stays in the cache for a reader.
TEST_F(BlobContentTest, AChangedChunkIsRefused)
{
    auto first = Open();
    auto second = Open();
    ASSERT_TRUE(first && second);
    std::string sha256;
    ASSERT_EQ(WriteStreamed(first->Blobs(), RandomBytes(2u << 20, 7), sha256),
              BlobStore::PutResult::kStored);
    std::string error;
    auto connection = PgConnection::Open(m_server.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    ASSERT_TRUE(
        connection->Run("UPDATE blob_chunks SET data = overlay(data placing '\\x00'::bytea"
                        " from 100) WHERE seq = 1",
                        error))
        << error;
    std::string path;
    EXPECT_FALSE(second->Blobs().LocalPath(sha256, path, error));
    EXPECT_NE(error.find("other content"), std::string::npos) << error;
    EXPECT_TRUE(TempDir::entries(second->Blobs().directory()).empty());
}

// Retention and the sweep of contents no event refers to, in the database:
// an event's content stays while the event does; content no event took up
// goes after the grace, and not before.
TEST_F(BlobContentTest, PruningRemovesContentNoEventRefersTo)
{
    auto store = Open();
    ASSERT_TRUE(store);
    const int64_t now = WallMs();
    std::string referenced;
    std::string orphan;
    ASSERT_EQ(WriteStreamed(store->Blobs(), RandomBytes(70000, 3), referenced),
              BlobStore::PutResult::kStored);
    ASSERT_EQ(WriteStreamed(store->Blobs(), RandomBytes(90000, 4), orphan),
              BlobStore::PutResult::kStored);
    std::vector<model::Event> events(1);
    model::Event& dump = events[0];
    dump.receivedMs = now;
    dump.peer = "127.0.0.1:40000";
    dump.kind = model::EventKind::kCoreDump;
    dump.app = "vexil-agent";
    dump.hostIp = "10.0.0.1";
    dump.title = "core dump";
    dump.fingerprint = "dump";
    dump.record = R"({"type":"log"})";
    dump.blobSha256 = referenced;
    dump.blobSize = 70000;
    std::string error;
    ASSERT_TRUE(store->Append(events, error)) << error;

    PrunePolicy keepAll;
    keepAll.retainDays = 0;
    PruneResult result;
    ASSERT_TRUE(store->Prune(keepAll, now + 60000, result, error)) << error;
    EXPECT_TRUE(store->Blobs().Exists(orphan)) << "removed within the grace";

    ASSERT_TRUE(store->Prune(keepAll, now + kBlobGraceMs + 60000, result, error)) << error;
    EXPECT_FALSE(store->Blobs().Exists(orphan));
    EXPECT_TRUE(store->Blobs().Exists(referenced));

    PrunePolicy oneDay;
    oneDay.retainDays = 1;
    ASSERT_TRUE(store->Prune(oneDay, now + 2 * 86400000LL, result, error)) << error;
    EXPECT_EQ(result.eventsRemoved, 1);
    EXPECT_FALSE(store->Blobs().Exists(referenced));
    EXPECT_EQ(Count(m_server.url(), "SELECT count(*) FROM blob_chunks"), 0);
}

// Each server sweeps its own cache: a copy unused for minutes goes (and
// comes back from the database when asked for), an upload still being
// written stays until the grace.
TEST_F(BlobContentTest, TheCacheKeepsUploadsInProgressAndDropsUnusedCopies)
{
    auto store = Open();
    ASSERT_TRUE(store);
    BlobStore& blobs = store->Blobs();
    const std::string content = RandomBytes(200000, 9);
    std::string sha256;
    ASSERT_EQ(WriteStreamed(blobs, content, sha256), BlobStore::PutResult::kStored);
    BlobStore::Writer upload;
    std::string error;
    ASSERT_EQ(blobs.Begin(upload, error), BlobStore::PutResult::kStored) << error;
    ASSERT_TRUE(upload.Write("partial", 7));
    ASSERT_EQ(TempDir::entries(blobs.directory()).size(), 2u);

    const int64_t now = WallMs();
    const struct {
        const char* what;
        int64_t atMs;
        size_t files;  // left in the cache
    } sweeps[] = {
        {"at once", now, 2},
        {"after a minute", now + 60000, 2},
        {"after six minutes: the copy goes", now + 6 * 60000, 1},
        {"past the grace: the upload goes", now + kBlobGraceMs + 60000, 0},
    };
    for (const auto& sweep : sweeps) {
        EXPECT_EQ(blobs.List(sweep.atMs, kBlobGraceMs).size(), 1u) << sweep.what;
        EXPECT_EQ(TempDir::entries(blobs.directory()).size(), sweep.files) << sweep.what;
    }
    std::string path;
    ASSERT_TRUE(blobs.LocalPath(sha256, path, error)) << error;
    EXPECT_TRUE(TempDir::read(path) == content);
}

}  // namespace
