/*
 * Uploads core dumps and the process's own memory map to a loopback server, then undoes each layer
 * of the upload to compare the content with its source. A real dump comes from gcore or, failing
 * that, from a child that aborts; the test is skipped if neither works. A last test measures how
 * far resident memory rises while the largest dump is sent. Each test points the report
 * configuration at its own server before it sends anything.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackServer.h"
#include "ReportError.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPayloadKey = "Fq8#vL2m";
// 81 * 1024 * 1024 bytes. The core dump test accepts no bigger dump, and the memory test stretches
// its file to exactly this size.
constexpr size_t kLargestDump = 84934656;
constexpr size_t kBodyLimit = 15728640;

// valid turns true only after every layer has opened, so callers assert it before they use the
// other fields. A wrong "type" or "compress" fails the test but leaves it true.
struct FileReport {
    bool valid = false;
    std::string logfile;
    std::string content;
};

// A missing member or one of another type gives an empty string, so the caller's comparison fails
// instead of RapidJSON asserting. The explicit length keeps NUL bytes in the text.
std::string MemberText(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) {
        return {};
    }
    return {object[name].GetString(), object[name].GetStringLength()};
}

// What the report server makes of a file upload: the envelope opened, the
// record decrypted with the payload key, the content decoded and inflated.
FileReport OpenFileReport(const std::string& body)
{
    FileReport report;
    rapidjson::Document envelope;
    envelope.Parse(body.c_str(), body.size());
    if (envelope.HasParseError() || !envelope.IsObject() || !envelope.HasMember("version") ||
        !envelope["version"].IsInt() || envelope["version"].GetInt() != 1) {
        ADD_FAILURE() << "not an envelope";
        return report;
    }
    std::string cipher;
    std::string plain;
    // The layers come off in the reverse order of sending: hex first, then the cipher. A failed
    // hex decode skips the decryption.
    if (!zub::CAlgorithmUtil::fromHex(MemberText(envelope, "data"), cipher) ||
        !zub::CAlgorithmUtil::xxAesDecrypt(kPayloadKey, cipher, plain)) {
        ADD_FAILURE() << "\"data\" does not decrypt with the payload key";
        return report;
    }
    rapidjson::Document record;
    record.Parse(plain.c_str(), plain.size());
    if (record.HasParseError() || !record.IsObject()) {
        ADD_FAILURE() << "the record is not JSON";
        return report;
    }
    EXPECT_EQ(MemberText(record, "type"), "log");
    EXPECT_EQ(MemberText(record, "file_type"), "core");
    EXPECT_EQ(MemberText(record, "compress"), "zlib");
    EXPECT_TRUE(record.HasMember("base64") && record["base64"].IsInt() &&
                record["base64"].GetInt() == 1);
    std::string compressed;
    // 2^28 is 268435456, over three times kLargestDump, which leaves room for the largest dump
    // used here.
    if (!zub::CAlgorithmUtil::fromBase64(MemberText(record, "logdata"), compressed) ||
        !zub::CZipUtil::zlibUncompress(compressed, report.content, size_t{1} << 28)) {
        ADD_FAILURE() << "\"logdata\" is not Base64 of a zlib stream";
        return report;
    }
    report.logfile = MemberText(record, "logfile");
    report.valid = true;
    return report;
}

// Reads one number from the process status. For "VmRSS" the line "VmRSS:   5120 kB" leaves "
// 5120 kB" after the prefix; stol skips the blanks, stops at the unit and gives 5120. The colon in
// the prefix keeps longer names with the same start from matching. A missing key gives -1.
long StatusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// The program file that pid runs; empty when it cannot be read.
std::string ExeOf(pid_t pid)
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// A sleeping child, once it runs the sleep program and no longer an image of
// this process.
pid_t StartSleepingChild()
{
    const pid_t pid = ChildProcess::Start("/bin/sleep", {"sleep", "60"});
    if (pid <= 0) {
        return -1;
    }
    // Between fork and exec the child still shows this program's file as its own. A dump taken
    // then would be of the test process's image, not of sleep.
    const std::string self = ExeOf(::getpid());
    // 250 rounds of 20 ms, about 5 seconds in all; after that the child is killed and reaped.
    for (int i = 0; i < 250; ++i) {
        const std::string exe = ExeOf(pid);
        if (!exe.empty() && exe != self) {
            return pid;
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ChildProcess::Wait(pid, 5s);
    return -1;
}

// gcore's dump of a sleeping child: the path of "<prefix>.<pid>", or empty.
std::string DumpWithGcore(const std::string& prefix, std::string& why)
{
    // Reaches the shell as $0, with the prefix as $1 and the pid as $2, so no path is pasted into
    // the command text and blanks in one do no harm. Through exec, gcore's exit status becomes the
    // shell's.
    const std::string gcore = "/usr/bin/gcore";
    if (::access(gcore.c_str(), X_OK) != 0) {
        why = "gcore is not installed (Debian package gdb)";
        return {};
    }
    const pid_t child = StartSleepingChild();
    if (child <= 0) {
        why = "no child process to dump";
        return {};
    }
    // gdb talks a lot; only its exit status matters here.
    const int status =
        ChildProcess::Run("/bin/sh",
                          {"sh", "-c", "exec \"$0\" -o \"$1\" \"$2\" >/dev/null 2>&1", gcore,
                           prefix, std::to_string(child)},
                          {}, 120s);
    ::kill(child, SIGKILL);
    ChildProcess::Wait(child, 5s);
    // gcore adds a dot and the pid itself: prefix "dumps/core" and child 4711 give
    // "dumps/core.4711".
    const std::string path = prefix + "." + std::to_string(child);
    if (status != 0 || !TempDir::exists(path)) {
        why = "gcore could not dump a child (exit status " + std::to_string(status) + ")";
        return {};
    }
    return path;
}

// The kernel's dump of a child that aborts in directory, where core_pattern
// names a plain file.
std::string DumpByAbort(const std::string& directory, std::string& why)
{
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    // A leading '|' pipes the dump to a program, a '/' puts it in another place and a '%' makes
    // the name vary. Only a plain name such as "core" lands in the child's working directory.
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
        pattern.find('%') != std::string::npos) {
        // Appended, since why already holds the reason gcore failed and the skip message shows
        // both.
        why += "; core_pattern \"" + pattern + "\" puts no dump where the test finds it";
        return {};
    }
    ChildProcess::Fork(
        [&directory] {
            // Raising the hard limit may need privileges. If it is refused the child returns 1
            // without aborting, and the search below finds no dump.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::chdir(directory.c_str()) != 0) {
                return 1;
            }
            ::signal(SIGABRT, SIG_DFL);
            ::abort();
        },
        60s);
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // The kernel may add the pid to a plain pattern: for "core" both "core" and "core.4711"
        // match, but "core_old" does not.
        if (name == pattern || name.rfind(pattern + ".", 0) == 0) {
            return entry.path().string();
        }
    }
    why += "; an aborting child left no dump";
    return {};
}

// Empty text is refused, so a field that is missing from a line cannot pass as valid.
bool AllOf(const std::string& text, const char* alphabet)
{
    return !text.empty() && text.find_first_not_of(alphabet) == std::string::npos;
}

// "start-end perms offset major:minor inode [path]", as smaps heads a region.
bool IsRegionHeader(const std::string& line)
{
    // Fields that the line lacks stay empty and fail below. "7f10-7f20 r--p 00001000 08:01 1234
    // /lib/x" passes; the path is not looked at, since regions without a file have none.
    std::istringstream in(line);
    std::string range, perms, offset, device, inode;
    in >> range >> perms >> offset >> device >> inode;
    const char* hex = "0123456789abcdef";
    const size_t dash = range.find('-');
    const size_t colon = device.find(':');
    // The order matters: the dash, the colon and the length of perms are checked before the
    // substrings and characters that depend on them.
    return dash != std::string::npos && AllOf(range.substr(0, dash), hex) &&
           AllOf(range.substr(dash + 1), hex) && perms.size() == 4 &&
           (perms[0] == 'r' || perms[0] == '-') && (perms[1] == 'w' || perms[1] == '-') &&
           (perms[2] == 'x' || perms[2] == '-') && (perms[3] == 'p' || perms[3] == 's') &&
           AllOf(offset, hex) && colon != std::string::npos &&
           AllOf(device.substr(0, colon), hex) && AllOf(device.substr(colon + 1), hex) &&
           AllOf(inode, "0123456789");
}

// "Name: value", as smaps details a region.
bool IsRegionDetail(const std::string& line)
{
    // Only the name is checked: "Private_Clean:   4 kB" passes, while a header fails because no
    // blank follows the colon in its device field.
    const size_t colon = line.find(": ");
    return colon != std::string::npos &&
           AllOf(line.substr(0, colon), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_");
}

class FileUploadIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VEXIL_APP_DIR", m_appDir.path().c_str(), 1);
        ::unsetenv("VEXIL_REPORT_CONF");
    }
    void TearDown() override
    {
        // The watcher is a local object of one test, so its address must not stay registered after
        // that test.
        CReportError::SetMemWatch(nullptr);
        ::unsetenv("VEXIL_APP_DIR");
    }

    // To be called before anything is sent. SetUp cannot do it, because the server is created in
    // the test body.
    void UseServer(const LoopbackServer& server)
    {
        m_appDir.write("conf/report.conf", "server = 127.0.0.1:" + std::to_string(server.port()) +
                                               "\npayload_key = " + kPayloadKey + "\n");
    }

    const TempDir& dir() const { return m_appDir; }

private:
    TempDir m_appDir;
};

TEST_F(FileUploadIntegrationTest, CoreDumpOfAChildIsRestoredByteForByteAndRemoved)
{
    std::filesystem::create_directories(dir().file("dumps"));
    std::string why;
    std::string dumpPath = DumpWithGcore(dir().file("dumps/core"), why);
    if (dumpPath.empty()) {
        dumpPath = DumpByAbort(dir().file("dumps"), why);
    }
    if (dumpPath.empty()) {
        GTEST_SKIP() << "cannot make a core dump on this machine: " << why;
    }
    // Read before sending, because a successful upload removes the file and leaves nothing to
    // compare with.
    const std::string dump = TempDir::read(dumpPath);
    ASSERT_FALSE(dump.empty());
    ASSERT_LE(dump.size(), kLargestDump);
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, the E of ELF would become part of it.
    ASSERT_EQ(dump.compare(0, 4,
                           "\x7f"
                           "ELF"),
              0)
        << "a core dump is an ELF file";

    LoopbackServer server;
    UseServer(server);
    ASSERT_TRUE(CReportError::SendDumpFile(dumpPath, "korvalinmonitor"));
    EXPECT_FALSE(TempDir::exists(dumpPath)) << "removed once the server took it";

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/update");
    const FileReport report = OpenFileReport(requests[0].body);
    ASSERT_TRUE(report.valid);
    const std::string fileName = std::filesystem::path(dumpPath).filename().string();
    EXPECT_EQ(report.logfile.rfind("korvalinmonitor", 0), 0u) << report.logfile;
    // For the file "core.4711" the last 10 characters must be "_core.4711".
    EXPECT_EQ(report.logfile.substr(report.logfile.size() - fileName.size() - 1), "_" + fileName);
    // Compared as a bool so that a mismatch reports two sizes instead of printing megabytes of
    // binary data.
    EXPECT_TRUE(report.content == dump)
        << "restored " << report.content.size() << " of " << dump.size() << " bytes";
    size_t counters = 0;
    for (const auto& counter : std::filesystem::directory_iterator(dir().file("sdate"))) {
        ++counters;
        EXPECT_EQ(TempDir::read(counter.path().string()), "1") << "one grant of the day's quota";
    }
    EXPECT_EQ(counters, 1u);
}

TEST_F(FileUploadIntegrationTest, OwnMemoryMapArrivesWithoutNoAccessRegions)
{
    LoopbackServer server;
    UseServer(server);

    class Watch final : public IMemWatch {
    public:
        bool CollectMemInfo(std::string& text) override
        {
            text += "watcher: 3 pools\n";
            return true;
        }
    } watch;
    CReportError::SetMemWatch(&watch);

    // Starts as true, so on a machine without that mapping the check at the end passes only if the
    // call clears it.
    bool nscdHostsSeen = true;
    CReportError::SendMemInfo(nscdHostsSeen);
    // The server's threads have guard pages, so the filter had regions to drop.
    EXPECT_NE(TempDir::read("/proc/self/smaps").find("---p"), std::string::npos);

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const FileReport report = OpenFileReport(requests[0].body);
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(report.logfile, "smaps");

    const std::string watchText = "watcher: 3 pools\n";
    // Guards the subtractions below, which would wrap around if the content were shorter than the
    // watcher's text.
    ASSERT_GT(report.content.size(), watchText.size());
    ASSERT_EQ(report.content.substr(report.content.size() - watchText.size()), watchText);
    const std::string map = report.content.substr(0, report.content.size() - watchText.size());
    // 0x30000 is 196608 bytes, or 192 KiB. The limit is checked on the map alone, without the
    // watcher's text behind it.
    EXPECT_LE(map.size(), size_t{0x30000});

    // Every line is a region header or a "Name: value" detail line; every
    // header (but a last one cut by the room) is followed by its "Size:".
    std::istringstream in(map);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsRegionHeader(lines.front())) << lines.front();
    size_t regions = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Searched in detail lines too, so nothing of a dropped region's header may remain
        // anywhere.
        EXPECT_EQ(lines[i].find("---p"), std::string::npos) << lines[i];
        if (IsRegionHeader(lines[i])) {
            ++regions;
            if (i + 1 < lines.size()) {
                EXPECT_EQ(lines[i + 1].rfind("Size:", 0), 0u) << lines[i];
            }
        } else {
            EXPECT_TRUE(IsRegionDetail(lines[i])) << lines[i];
        }
    }
    EXPECT_GT(regions, 0u);
    // The flag must agree with the map that was sent, whether or not this process has the file
    // mapped.
    EXPECT_EQ(nscdHostsSeen, map.find("/var/db/nscd/hosts") != std::string::npos);
}

// The dump is the one large buffer of the upload: handed over and freed once
// compressed, it meets only the compressed stream (a copy or two of it while
// the compressor returns), never the body or the other stages' copies.
TEST_F(FileUploadIntegrationTest, PeakMemoryOfTheLargestDump)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: no peak to measure";
#endif
    // Noise hardly shrinks under zlib. Base64 makes it 4/3 as long and hex doubles that: 5750000
    // bytes become about 15333000, which leaves some 395000 of kBodyLimit for the compressed zeros
    // and the JSON around them.
    const size_t noisy = 5750000;  // the rest is zeros: a body just within the limit
    {
        // Lives only in this block, so the buffer is gone before the memory measurement starts.
        const std::string head = [&] {
            std::string bytes(noisy, '\0');
            // A fixed seed gives the same bytes, and so the same body size, on each run. It must
            // not be zero, since shifts and XOR would then yield zeros for ever.
            uint32_t state = 2463534242u;
            for (char& byte : bytes) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                byte = static_cast<char>(state & 0xFF);
            }
            return bytes;
        }();
        const std::string path = dir().write("dumps/core.81", head);
        // Extending a file this way fills it with zeros, here 79184656 of them, without holding
        // them in memory.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLargestDump)), 0);
    }
    LoopbackServer server;
    UseServer(server);

    {
        // On Linux, writing 5 resets the peak VmHWM to the current resident size; otherwise the
        // peak of an earlier test would count. The block closes the stream, so the write is done
        // before the first reading.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = StatusKiB("VmRSS");
    const bool sent = CReportError::SendDumpFile(dir().file("dumps/core.81"), "korvalinmonitor");
    // Read straight after the call, so that copying the received request for the checks below
    // cannot raise it.
    const long peak = StatusKiB("VmHWM");
    ASSERT_GT(before, 0);
    // The difference is later cast to an unsigned type, where a negative value would become huge.
    ASSERT_GE(peak, before);

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const size_t body = server.requests()[0].body.size();
    EXPECT_TRUE(sent);
    EXPECT_LE(body, kBodyLimit);
    const double extraMiB = static_cast<double>(peak - before) / 1024.0;
    std::printf(
        "SendDumpFile of an 81 MiB dump, %zu bytes of body: peak %.1f "
        "MiB above the "
        "%.1f MiB before the call\n",
        body, extraMiB, static_cast<double>(before) / 1024.0);
    RecordProperty("peak_extra_kib", std::to_string(peak - before));
    // The status values are in KiB, hence the factor. The bound is 81 + 15 = 96 MiB: the dump
    // itself plus the room of one full body.
    EXPECT_LE(static_cast<size_t>(peak - before) * 1024, kLargestDump + kBodyLimit);
}

}  // namespace
