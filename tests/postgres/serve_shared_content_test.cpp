// Two `vexil-report serve` on one PostgreSQL with the contents in the
// database (--blobs postgresql): nothing is shared on disk, a dump one
// receives is kept once and read by one of them, and any process on the
// store reads its content back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "ReceiverProcess.h"
#include "Store.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace store::postgres;
using Clock = std::chrono::steady_clock;
// Plays two receivers against one database and checks the outcome from outside them. The helpers
// build the encrypted envelope a receiver accepts, poll for a condition and count log lines. The
// test posts the same bytes through each receiver, then opens the store itself to wait until both
// events carry an analysis status. Only after that does it look at the receivers' output, the
// files and the table, since the analysis runs after the 200.
const std::string kKey = "Pg#blobs";

// Wraps the content from the inside out: zlib, base64, a JSON record, encryption with kKey, hex,
// then the outer JSON. The record's "base64" and "compress" fields name the two inner layers.
std::string DumpEnvelope(const std::string& content)
{
    // The worst-case size, needed because random bytes may grow when compressed. compress2
    // overwrites it with the real length, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &size,
              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
              6);
    packed.resize(size);
    const std::string record =
        R"({"app_name":"fleet-agent","client_ip":"10.20.30.40","cur_version":"7.1",)"
        R"("type":"log","file_type":"core","logfile":"agent_b1_g2_core.7","base64":1,)"
        R"("vm_id":"","uuid":"host-1","compress":"zlib","logdata":")" +
        zub::CAlgorithmUtil::toBase64(packed) + "\"}";
    std::string cipher;
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function returning a string.
    EXPECT_TRUE(zub::CAlgorithmUtil::xxAesEncrypt(kKey, record, cipher));
    return R"({"version":1,"data":")" + zub::CAlgorithmUtil::toHex(cipher) + R"("})";
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        if (condition()) {
            return true;
        }
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

// The search resumes one character after each match's start, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ServeSharedContentTest, DumpsNeedNoSharedDirectory)
{
    PostgresServer database;
    ASSERT_TRUE(database.ok()) << database.error();
    TempDir dir;
    std::vector<std::unique_ptr<ReceiverProcess>> receivers;
    for (const char* name : {"first", "second"}) {
        ReceiverOptions options;
        options.extraArgs = {"--sink",  "store",      "--store",          database.url(),
                             "--blobs", "postgresql", "--analysis-lease", "10"};
        std::filesystem::create_directories(dir.file(name));
        receivers.push_back(std::make_unique<ReceiverProcess>(dir.file(name), kKey, options));
        ASSERT_TRUE(receivers.back()->Start());
    }

    // The fixed seed gives the same bytes on each run. They hardly compress, so 3 MiB becomes
    // about 4 MiB in base64 and about 8 MiB in hex.
    std::mt19937 random(11);
    std::string content(3u << 20, '\0');
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    ASSERT_EQ(receivers[0]->Post(DumpEnvelope(content)), 200) << receivers[0]->Output();
    // The same dump again, through the other: its content is kept once.
    ASSERT_EQ(receivers[1]->Post(DumpEnvelope(content)), 200) << receivers[1]->Output();

    store::StoreOptions options;
    options.location = database.url();
    options.blobDirectory = store::kBlobsInDatabase;
    std::string error;
    const std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    ASSERT_NE(store, nullptr) << error;
    store::EventFilter filter;
    filter.kind = "core-dump";
    std::vector<model::Event> dumps;
    ASSERT_TRUE(store->ListEvents(filter, dumps, error)) << error;
    // Two events but one hash: the content is shared, the reports are not merged.
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0].blobSha256, dumps[1].blobSha256);

    // Read (and refused: it is no core) by one receiver each.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<model::Event> now;
            std::string failure;
            // A failed listing counts as "not yet", and the size is checked before the two
            // elements are read.
            return store->ListEvents(filter, now, failure) && now.size() == 2 &&
                   !now[0].analysisStatus.empty() && !now[1].analysisStatus.empty();
        },
        std::chrono::seconds(120)))
        << receivers[0]->Output() << receivers[1]->Output();
    for (const model::Event& dump : dumps) {
        // The space after the id keeps event 1 from matching a line about event 11.
        const std::string line = "event " + std::to_string(dump.id) + " core-dump analysis kept";
        EXPECT_EQ(Occurrences(receivers[0]->Output() + receivers[1]->Output(), line), 1u)
            << receivers[0]->Output() << receivers[1]->Output();
    }

    // Neither receiver's directory holds the content; the database does, once.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string(), dumps[0].blobSha256) << entry.path();
    }
    auto connection = PgConnection::Open(database.url(), error);
    ASSERT_NE(connection, nullptr) << error;
    PgResult rows;
    ASSERT_TRUE(
        connection->Run("SELECT count(*), sum(size) FROM blob_contents", PgParams(), &rows, error))
        << error;
    EXPECT_EQ(PgInt(rows, 0, 0), 1);
    // The size is that of the uncompressed content, 3145728 bytes; a second copy would double the
    // sum.
    EXPECT_EQ(PgInt(rows, 0, 1), static_cast<int64_t>(content.size()));

    std::string path;
    ASSERT_TRUE(store->Blobs().LocalPath(dumps[0].blobSha256, path, error)) << error;
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary.
    EXPECT_TRUE(TempDir::read(path) == content);
    for (auto& receiver : receivers) {
        EXPECT_EQ(receiver->Stop(SIGTERM), 0) << receiver->Output();
    }
}

}  // namespace
