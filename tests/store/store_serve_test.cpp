// `vexil-report serve` with the store: hostile records stored or refused
// with a clear status, identical contents kept once, the journal beside the
// store reopened on SIGHUP, and the import and prune commands on what it
// kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ReceiverProcess.h"
#include "SqliteStore.h"
#include "StoreServer.h"
#include "TempDir.h"

namespace {

constexpr char kKey[] = "serve-k1";

// Opens the server's files directly, past the server itself; the tests call it once the process
// that wrote them has ended. It reports a failure but still returns null, so callers must check
// before use.
std::unique_ptr<store::sqlite::SqliteStore> OpenStoreIn(const std::string& outDir)
{
    std::string error;
    auto store = store::sqlite::SqliteStore::Open(outDir + "/reports.db", outDir + "/blobs", error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// One page of at most 1000 events, newest first. A test that stores more has to go on with
// beforeId, as the full disk test does.
std::vector<model::Event> AllEvents(store::Store& store)
{
    store::EventFilter filter;
    filter.limit = 1000;
    std::vector<model::Event> events;
    std::string error;
    EXPECT_TRUE(store.ListEvents(filter, events, error)) << error;
    return events;
}

// Counts line ends, so a last line written without one is not counted.
size_t LineCount(const std::string& path)
{
    const std::string text = TempDir::read(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(StoreServe, HostileRecordsAreStoredOrRefusedWithAReason)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.Start()) << server.Output();
    // Added to the records written by hand so that each bad one is wrong in a single way; the row
    // with a missing member is the one that leaves it out.
    const std::string uuid = R"("uuid":"4c4c4544-0042-3510-8052-b2c04f4e4d32")";
    // The row with the NUL gives its length, 26, because a string made from the literal alone
    // would end at the NUL after four characters.
    const struct {
        const char* what;
        std::string record;
        int status;
    } cases[] = {
        {"SQL in the text", ErrorRecord("'); DROP TABLE events; --"), 200},
        {"SQL in the program name",
         R"({"type":"err_log","vm_id":"","app_name":"x'); DELETE FROM issues; --",)"
         R"("identity_ip":"10.0.0.1","error_no":1,"app_version":"7","logdata":"t",)" +
             uuid + "}",
         200},
        {"invalid UTF-8", ErrorRecord("bad \xff\xfe bytes \xc3"), 200},
        {"NUL and escapes", ErrorRecord(std::string("nul \0 esc \x1b[31m line\nbreak", 26)), 200},
        {"a missing member",
         R"({"type":"err_log","vm_id":"","app_name":"a","identity_ip":"1","error_no":1,)"
         R"("app_version":"7","logdata":"t"})",
         400},
        {"a number as text",
         R"({"type":"err_log","vm_id":"","app_name":"a","identity_ip":"1","error_no":"17",)"
         R"("app_version":"7","logdata":"t",)" +
             uuid + "}",
         400},
        {"a huge text", ErrorRecord(std::string(3 * 1024 * 1024, 'y')), 400},
        {"an unknown kind", R"({"type":"sql","query":"DROP TABLE events"})", 400},
        {"not an object", R"(["err_log"])", 400},
    };
    Connection connection(server.port());
    // Counts what was answered 200, four rows here. With the report sent after the loop the store
    // must hold five events: none lost, and none kept from a refused record.
    int stored = 0;
    for (const auto& c : cases) {
        const int status = connection.Post(Envelope(c.record, kKey), 60);
        EXPECT_EQ(status, c.status) << c.what << ": " << connection.lastBody();
        if (status == 400) {
            EXPECT_FALSE(connection.lastBody().empty()) << c.what;
        }
        stored += status == 200 ? 1 : 0;
    }
    // Still serving, and everything answered 200 is there.
    EXPECT_EQ(connection.Post(Envelope(ErrorRecord("still here"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    // "ok" is SQLite's own answer when its integrity check finds nothing wrong.
    EXPECT_EQ(store->IntegrityCheck(), "ok");
    const std::vector<model::Event> events = AllEvents(*store);
    EXPECT_EQ(events.size(), static_cast<size_t>(stored + 1));
    for (const model::Event& event : events) {
        // Titles are shown on one line, in a terminal too: a line break or an escape sequence sent
        // by an agent must not get into them, though the record itself was accepted.
        EXPECT_EQ(event.title.find('\n'), std::string::npos) << event.title;
        EXPECT_EQ(event.title.find('\x1b'), std::string::npos) << event.title;
    }
}

// The largest resident memory the process has had so far, in kB, from the VmHWM line of /proc. It
// gives -1 when the process is gone or the line is missing.
long PeakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the six characters of "VmHWM:"; stol passes over the blanks and stops before
            // the unit.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A dump the server inflates to 100 MiB from a body of a few: the content
// goes to its blob file as it is inflated, so the server's peak stays near
// what it holds idle plus the body, far below the content's size.
TEST(StoreServe, ALargeDumpIsStoredWithoutHoldingItsContent)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps memory of its own: no peak to measure";
#endif
    // Mostly zeros, so that it packs well, with a label and 64 bytes of noise in each of its 25600
    // pages. The noise alone is about 1.6 MB, so the packed content stays a body of real size.
    std::string content(100u << 20, '\0');
    uint32_t noise = 12345;
    for (size_t page = 0; page < content.size(); page += 4096) {
        const std::string label = "page " + std::to_string(page / 4096);
        content.replace(page, label.size(), label);
        for (size_t i = 64; i < 128; ++i) {
            // A fixed seed gives the same content on each run. Unsigned arithmetic wraps by
            // definition, and the top byte is taken because the low bits of such a generator
            // repeat quickly.
            noise = noise * 1103515245u + 12345u;
            content[page + i] = static_cast<char>(noise >> 24);
        }
    }
    const std::string body = Envelope(FileRecord("vexil-agent_b1_g2_core.1", content), kKey);
    // Guards the premise of the test: the body has to be held in memory, so a large one would
    // raise the peak by itself.
    ASSERT_LT(body.size(), 16u << 20);

    TempDir dir;
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.Start()) << server.Output();
    // Taken before the report is sent, to show in a failure how much of the peak was there
    // already.
    const long idle = PeakKiB(server.pid());
    ASSERT_GT(idle, 0);
    Connection connection(server.port());
    ASSERT_EQ(connection.Post(body, 120), 200) << connection.lastBody();
    // Must be read while the server still runs, since its /proc entry goes with it. The mark does
    // not fall again, so it covers the whole request even though that is over.
    const long peak = PeakKiB(server.pid());
    // Before, the content was inflated in memory: the peak was above its
    // 100 MiB alone.
    EXPECT_LT(peak, 64 * 1024) << "idle " << idle << " kB, body " << body.size() / 1024 << " kB";
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();

    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    const std::vector<model::Event> events = AllEvents(*store);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].blobSize, static_cast<int64_t>(content.size()));
    std::string stored;
    std::string error;
    ASSERT_TRUE(store->Blobs().Read(events[0].blobSha256, stored, error)) << error;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 100 MiB strings when they
    // differ.
    EXPECT_TRUE(stored == content);
}

// A dump broken halfway is refused once part of it has been inflated into
// its temporary file: the file goes, and no blob or event stays.
TEST(StoreServe, ADumpBrokenHalfwayLeavesNoFileBehind)
{
    std::string content;
    for (int i = 0; content.size() < (4u << 20); ++i) {
        content += "frame " + std::to_string(i) + " at 0x" + std::to_string(i * 7919) + "\n";
    }
    const std::string record = FileRecord("vexil-agent_b1_g2_core.3", content);
    // 11 is the length of the searched text, so this is the first character of the Base64 content.
    const size_t logdata = record.find(R"("logdata":")") + 11;
    // The record ends with a quote and a brace; leaving those two out, this is the middle of the
    // Base64 text.
    const size_t middle = logdata + (record.size() - 2 - logdata) / 2;
    std::string badBase64 = record;
    badBase64[middle] = '#';
    std::string badStream = record;
    // Swapping one Base64 letter for another keeps the text valid Base64, so the refusal has to
    // come from the zlib stream.
    badStream[middle] = record[middle] == 'A' ? 'B' : 'A';
    std::string cutShort = record;
    // Takes out a multiple of four characters, so the text keeps a length that Base64 allows, and
    // the closing quote and brace stay. With middle at 1003 and 1006 characters after it, 1004 go
    // from position 1000 on. What fails is then the stream, not the encoding or the JSON.
    cutShort.erase(middle / 4 * 4, (record.size() - 2 - middle) / 4 * 4);

    TempDir dir;
    StoreServer server(dir.path(), kKey);
    ASSERT_TRUE(server.Start()) << server.Output();
    Connection connection(server.port());
    const struct {
        const char* what;
        // References to the strings above, which live as long as the table; this spares a copy of
        // each large record.
        const std::string& record;
        const char* message;
    } cases[] = {
        {"a character outside Base64 halfway", badBase64, "not Base64"},
        {"the zlib stream altered halfway", badStream, "not a zlib stream"},
        {"the zlib stream cut halfway", cutShort, "not a zlib stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection.Post(Envelope(c.record, kKey), 60), 400) << c.what;
        EXPECT_NE(connection.lastBody().find(c.message), std::string::npos)
            << c.what << ": " << connection.lastBody();
        // Looked at after each case, so a file left behind is laid to the record that caused it.
        EXPECT_TRUE(std::filesystem::is_empty(server.outDir() + "/blobs")) << c.what;
    }
    // The same record undamaged is taken, which shows that the three refusals came from the damage
    // alone.
    EXPECT_EQ(connection.Post(Envelope(record, kKey), 60), 200) << connection.lastBody();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(AllEvents(*store).size(), 1u);
}

TEST(StoreServe, IdenticalDumpsKeepOneFileAndTheJournalFollowsSighup)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    const std::string journal = dir.file("reports.jsonl");
    ASSERT_TRUE(server.Start({"--journal", journal})) << server.Output();
    Connection connection(server.port());
    // Two reports with different file names and the same 100004 bytes. The blob is found by its
    // content, so the names must not lead to two files.
    const std::string dump = std::string(100000, 'c') + "core";
    ASSERT_EQ(connection.Post(Envelope(FileRecord("vexil-agent_b1_g2_core.1", dump), kKey)), 200)
        << connection.lastBody();
    ASSERT_EQ(connection.Post(Envelope(FileRecord("vexil-agent_b1_g2_core.2", dump), kKey)), 200);
    ASSERT_EQ(connection.Post(Envelope(ErrorRecord("before the rotation"), kKey)), 200);
    // Read straight after the last answer: a report's line is in the journal by the time its 200
    // arrives.
    EXPECT_EQ(LineCount(journal), 3u);

    // As logrotate does: move the file away, then SIGHUP.
    ASSERT_EQ(::rename(journal.c_str(), (journal + ".1").c_str()), 0);
    // Until the signal is handled, the server's open descriptor still leads to the renamed file.
    ASSERT_TRUE(server.Signal(SIGHUP));
    bool reopened = false;
    // Waits up to 30 seconds for the server to create the journal anew. A report sent before that
    // could still land in the rotated file and upset both line counts.
    for (int i = 0; i < 3000 && !reopened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reopened = TempDir::exists(journal);
    }
    ASSERT_TRUE(reopened);
    ASSERT_EQ(connection.Post(Envelope(ErrorRecord("after the rotation"), kKey)), 200);
    EXPECT_EQ(LineCount(journal), 1u);
    EXPECT_EQ(LineCount(journal + ".1"), 3u);
    EXPECT_EQ(server.Stop(SIGTERM), 0);

    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    const std::vector<model::Event> events = AllEvents(*store);
    // Newest first: the report after the rotation, the one before it, the second dump, and the
    // first dump at index 3.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(TempDir::entries(server.outDir() + "/blobs").size(), 1u);
    const model::Event& first = events[3];
    EXPECT_EQ(first.kind, model::EventKind::kCoreDump);
    EXPECT_EQ(first.app, "vexil-agent");
    EXPECT_EQ(first.blobSha256, events[2].blobSha256);
    EXPECT_EQ(first.blobSize, static_cast<int64_t>(dump.size()));
    // Both dumps belong to one issue although they are two events.
    EXPECT_EQ(first.issueId, events[2].issueId);
    store.reset();

    // The rotated journal loads into a store of its own, made on request.
    const ProgramResult imported = RunProgram(
        {VEXIL_REPORT_BIN, "import", "--create", "--out", dir.file("imported"), journal + ".1"},
        "");
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find("imported 3 reports of 3 lines"), std::string::npos)
        << imported.out;
    // Again: nothing twice.
    const ProgramResult again =
        RunProgram({VEXIL_REPORT_BIN, "import", "--out", dir.file("imported"), journal + ".1"}, "");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("imported 0 reports of 3 lines (3 already stored,"), std::string::npos)
        << again.out;
    auto copy = OpenStoreIn(dir.file("imported"));
    ASSERT_NE(copy, nullptr);
    const std::vector<model::Event> copied = AllEvents(*copy);
    // The oldest of the three is the first dump, at index 2. Its content is read back whole, so a
    // journal line carries enough to rebuild the blob in another store.
    ASSERT_EQ(copied.size(), 3u);
    std::string content;
    std::string error;
    ASSERT_TRUE(copy->Blobs().Read(copied[2].blobSha256, content, error)) << error;
    EXPECT_EQ(content, dump);
    // Closes the store before the prune command works on the same files.
    copy.reset();

    // Pruning to nothing leaves an empty store that still opens.
    const ProgramResult pruned =
        RunProgram({VEXIL_REPORT_BIN, "prune", "--out", dir.file("imported"), "--retain-days", "0",
                    "--max-store-bytes", "1"},
                   "");
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("removed 3 events"), std::string::npos) << pruned.out;
    const ProgramResult usage = RunProgram({VEXIL_REPORT_BIN, "prune", "--retain-days", "x"}, "");
    // A wrong command line ends with 2, and it does so before any store is looked for.
    EXPECT_EQ(usage.status, 2);
}

TEST(StoreServe, PrunesWhileItServes)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    {
        // The block closes this store before the server starts on the same directory. It writes
        // the events directly because a report sent to the server would get the current time.
        std::string error;
        store::StoreOptions options;
        options.location = server.outDir();
        auto store = store::OpenStore(options, error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<model::Event> events(2);
        for (size_t i = 0; i < events.size(); ++i) {
            // Ten days and one day old, on either side of the five days kept. The LL makes the
            // last multiplication 64-bit.
            events[i].receivedMs = now - (i == 0 ? 10 : 1) * 24 * 3600 * 1000LL;
            events[i].app = "vexil-agent";
            events[i].hostUuid = "host";
            events[i].title = i == 0 ? "old" : "recent";
            events[i].fingerprint = events[i].title;
            events[i].record = "{}";
        }
        ASSERT_TRUE(store->Append(events, error)) << error;
    }
    ASSERT_TRUE(server.Start({"--retain-days", "5"})) << server.Output();
    bool pruned = false;
    // Pruning runs beside the serving, so its message is awaited for up to 30 seconds. It must
    // tell of exactly one event, which shows that the recent one was left.
    for (int i = 0; i < 3000 && !pruned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pruned = server.Output().find("pruned 1 events and 0 blobs") != std::string::npos;
    }
    EXPECT_TRUE(pruned) << server.Output();
    Connection connection(server.port());
    EXPECT_EQ(connection.Post(Envelope(ErrorRecord("while pruning"), kKey)), 200);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    std::vector<std::string> titles;
    for (const model::Event& event : AllEvents(*store)) {
        titles.push_back(event.title);
    }
    // Two are left, newest first: the report sent just now and the recent one.
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1], "recent");
}

TEST(StoreServe, RefusesAStoreItCannotOpen)
{
    TempDir dir;
    // The file stands where the server keeps its database. The start has to fail with a message
    // naming it, rather than replace the file.
    dir.write("out/reports.db", "this is not a database");
    StoreServer server(dir.path(), kKey);
    EXPECT_FALSE(server.Start());
    EXPECT_NE(server.Output().find("reports.db"), std::string::npos) << server.Output();
    // A PostgreSQL store that cannot be reached must also stop the start; nothing is expected to
    // listen on port 1.
    StoreServer noBackend(dir.path(), kKey);
    EXPECT_FALSE(noBackend.Start(
        {"--store", "postgresql://127.0.0.1:1/none", "--blobs", dir.file("blobs")}));
}

// A small file system of its own for the store, so that the disk fills.
class SmallDisk {
public:
    // Mounting needs root. Without it, or when the mount fails, mounted() is false and the tests
    // skip; otherwise they would fill the real disk under path.
    SmallDisk(const std::string& path, const std::string& size) : m_path(path)
    {
        ::mkdir(path.c_str(), 0700);
        const std::string options = "size=" + size + ",mode=0700";
        m_mounted =
            ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        // MNT_DETACH takes the file system away even while a file on it is still open. The tests
        // declare the disk after their TempDir, so it is unmounted before that directory goes.
        if (m_mounted) {
            ::umount2(m_path.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path twice.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// /healthz says so while the store's disk is below its floor of free space,
// before any report is refused for it, and the report is refused 507.
TEST(StoreServe, HealthzIs503WhileTheDiskIsShortOfSpace)
{
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "3m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    StoreServer server(dir.path(), kKey);
    // The default floor, 256 MiB, is more than the whole disk.
    ASSERT_TRUE(server.Start({"--store", dir.file("disk/store")})) << server.Output();
    Connection connection(server.port());
    // Asked before any report is sent, so the answer comes from the free space itself and not from
    // a write that failed.
    EXPECT_EQ(connection.Get("/healthz"), 503);
    EXPECT_EQ(connection.lastBody(), "the server is short of disk space\n");
    // 507 is the status for insufficient storage. The refusal is counted under a reason of its
    // own, checked next.
    EXPECT_EQ(connection.Post(Envelope(ErrorRecord("no room"), kKey)), 507);
    EXPECT_EQ(connection.Get("/metrics"), 200);
    EXPECT_NE(
        connection.lastBody().find("vexil_reports_refused_total{reason=\"storage-full\"} 1\n"),
        std::string::npos)
        << connection.lastBody();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

TEST(StoreServe, AFullDiskAnswers503AndLosesNothingAcknowledged)
{
    TempDir dir;
    SmallDisk disk(dir.file("disk"), "3m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    StoreServer server(dir.path(), kKey);
    // No free-space floor: the disk itself runs full.
    ASSERT_TRUE(server.Start({"--store", dir.file("disk/store"), "--min-free", "0"}))
        << server.Output();
    Connection connection(server.port());
    std::set<std::string> acknowledged;
    // A single refusal does not prove a full disk, as a smaller report may still fit. Twenty in a
    // row do; any report accepted in between starts the count again.
    int refusedInARow = 0;
    int refused = 0;
    for (int i = 0; i < 3000 && refusedInARow < 20; ++i) {
        // Each report has its own marker, by which it is found in the store again. It also makes
        // each dump's content different, so that every dump needs a new blob file.
        const std::string marker = "full-disk-" + std::to_string(i) + "-";
        const std::string record =
            i % 5 == 4 ? FileRecord("vexil-agent_core." + marker, marker + std::string(30000, 'd'))
                       : ErrorRecord(marker + std::string(20000, 'e'));
        const int status = connection.Post(Envelope(record, kKey), 60);
        ASSERT_NE(status, -1) << "the server went away after " << i << " reports";
        // With the floor turned off, a write that finds no room is 503, not the 507 of the
        // free-space check. An agent may try it again later.
        ASSERT_TRUE(status == 200 || status == 503) << status << ": " << connection.lastBody();
        if (status == 200) {
            // Only what was answered 200 is promised. A refused report found in the store is not
            // held against the server.
            acknowledged.insert(marker);
            refusedInARow = 0;
        } else {
            ++refused;
            ++refusedInARow;
        }
    }
    EXPECT_GT(acknowledged.size(), 10u);
    EXPECT_GE(refused, 20);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();

    std::string error;
    auto store = store::sqlite::SqliteStore::Open(dir.file("disk/store/reports.db"),
                                                  dir.file("disk/store/blobs"), error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->IntegrityCheck(), "ok");
    std::map<std::string, int> found;
    // Reads page by page: each round asks for events before the last id of the page before it,
    // until a page comes back empty.
    store::EventFilter filter;
    filter.limit = 1000;
    for (int page = 0; page < 100; ++page) {
        std::vector<model::Event> events;
        ASSERT_TRUE(store->ListEvents(filter, events, error)) << error;
        if (events.empty()) {
            break;
        }
        for (const model::Event& event : events) {
            const size_t at = event.record.find("full-disk-");
            ASSERT_NE(at, std::string::npos);
            // Cuts the marker out of the record. The 10 skips "full-disk-", and the next hyphen
            // ends the number and is kept: from "full-disk-7-eee" the 12 characters "full-disk-7-"
            // are taken.
            ++found[event.record.substr(at, event.record.find('-', at + 10) + 1 - at)];
            if (!event.blobSha256.empty()) {
                // An event that names a blob must have it, even when the disk ran full between
                // writing the file and committing the event.
                EXPECT_TRUE(store->Blobs().Exists(event.blobSha256)) << event.id;
            }
        }
        filter.beforeId = events.back().id;
    }
    for (const std::string& marker : acknowledged) {
        // A lost report shows as 0, since looking up a missing key creates it with that value, and
        // one stored twice shows as 2.
        EXPECT_EQ(found[marker], 1) << marker;
    }
    store.reset();
    // The disk is still full: the store opens for the commands all the same.
    const ProgramResult issues =
        RunProgram({VEXIL_REPORT_BIN, "issues", "--out", dir.file("disk/store")}, "");
    EXPECT_EQ(issues.status, 0) << issues.err;
    EXPECT_NE(issues.out.find("error"), std::string::npos) << issues.out;
}

}  // namespace

namespace {

// A balancer's view of a stop with a drain time: /healthz turns 503 at once,
// reports still come in and are stored meanwhile, on open connections and on
// new ones; a second signal ends the drain, and the server exits cleanly.
TEST(StoreServe, AStopSignalTurnsHealthzAwayWhileItDrains)
{
    TempDir dir;
    StoreServer server(dir.path(), kKey);
    // The drain is set to twice the 60 seconds checked below, so an exit within that time can only
    // come from the second signal.
    ASSERT_TRUE(server.Start({"--drain-seconds", "120"})) << server.Output();
    // Opened before the signal, to show that connections already there keep being served.
    Connection open(server.port());
    ASSERT_EQ(open.Get("/healthz"), 200);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.Signal(SIGTERM));
    bool away = false;
    // The signal takes effect some time after it is sent, so the change is awaited for about 10
    // seconds, and /healthz may still say 200 at first.
    for (int i = 0; i < 500 && !away; ++i) {
        away = open.Get("/healthz") == 503;
        if (!away) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(away) << server.Output();
    EXPECT_EQ(open.lastBody(), "the server is stopping\n");
    EXPECT_EQ(open.Post(Envelope(ErrorRecord("on an open connection"), kKey)), 200);
    Connection fresh(server.port());
    EXPECT_EQ(fresh.Post(Envelope(ErrorRecord("on a new connection"), kKey)), 200);
    // This is the second signal. The exit status must be 0 although the drain was cut short.
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
        << "the second signal did not end the drain";
    auto store = OpenStoreIn(server.outDir());
    ASSERT_NE(store, nullptr);
    // Both reports taken during the drain are there, so their 200 held true through the stop.
    EXPECT_EQ(AllEvents(*store).size(), 2u);
}

}  // namespace
