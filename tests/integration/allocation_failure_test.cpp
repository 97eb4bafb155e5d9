/*
 * Runs report operations in child processes whose address space may hardly grow, and checks that
 * each returns its failure value instead of throwing or dying. The parent prepares large files and
 * a huge text, then RunUnderLimit forks, limits the child and turns the outcome into an exit
 * status that the test compares. Fork keeps the limit and any damage out of the parent and out of
 * the next case. Two further tests show that ordinary reports still work under the same limit, and
 * that operations return even with almost no room.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ReportError.h"
#include "StandInApp.h"
#include "vexilCommon/Config.h"

namespace {

using namespace std::chrono_literals;

// AddressSanitizer and ThreadSanitizer reserve terabytes of shadow address
// space at start-up, so an address space limit cannot be set for them.
constexpr bool SanitizerReservesAddressSpace()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // GCC announces these sanitizers by macros, Clang through __has_feature. That test needs its
    // own nested #if, because a compiler without __has_feature could not parse the expression.
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

constexpr size_t kMiB = 1024 * 1024;

// How the child ended, as its exit status.
enum ChildResult : int {
    // The values keep clear of 0 and 1, so an ordinary exit of the child is not taken for a
    // result. 0 is also free to mean "either" in LimitCase.
    kReturnedFalse = 10,
    kReturnedTrue = 11,
    kThrew = 12,
    kNoLimit = 13,
};

// Bytes of address space the process maps now.
size_t MappedBytes()
{
    // The first field of statm is the total mapped size in pages: 25000 pages of 4096 bytes are
    // 102400000 bytes. If the file cannot be read, pages stays 0 and the limit becomes the
    // headroom alone.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs op in a child whose address space may grow by headroom bytes at most.
int RunUnderLimit(size_t headroom, const std::function<bool()>& op)
{
    return ChildProcess::Fork(
        [&]() -> int {
            // Measured inside the child, so what it inherits, such as the huge text, is already in
            // the base figure and only new mappings use up the headroom.
            const rlim_t limit = static_cast<rlim_t>(MappedBytes() + headroom);
            // Setting the hard limit along with the soft one means an unprivileged child cannot
            // raise it again.
            const struct rlimit rl = {limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) {
                return kNoLimit;
            }
            // An exception must not leave the child's function: caught here, it becomes a status
            // of its own, distinct from a false result and from a crash.
            try {
                return op() ? kReturnedTrue : kReturnedFalse;
            } catch (...) {
                return kThrew;
            }
        },
        120s);
}

std::string Describe(int status)
{
    switch (status) {
        case kReturnedFalse:
            return "returned false";
        case kReturnedTrue:
            return "returned true";
        case kThrew:
            return "threw to the caller";
        case kNoLimit:
            return "could not set the limit";
        case -1:
            return "died of a signal or hung";
        default:
            return "exit status " + std::to_string(status);
    }
}

// A file of size bytes that takes no room on disk.
void MakeSparseFile(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns only from this helper; the failure is recorded, but the calling test
    // goes on.
    ASSERT_GE(fd, 0);
    // Growing an empty file this way leaves a hole that reads as zeros, so hundreds of MiB cost
    // next to no disk space.
    const int truncated = ::ftruncate(fd, size);
    ::close(fd);
    ASSERT_EQ(truncated, 0);
}

class AllocationFailure : public StandInApp {
protected:
    // Runs once, before the first test of the suite, so the children inherit a configuration
    // object that already exists and need not make it under the limit.
    static void SetUpTestSuite() { (void)CSingleton<CConfig>::NewInstance(); }

    void SetUp() override
    {
        // The skip returns before the base SetUp, so no server is started. TearDown still runs,
        // and copes because it only resets an empty pointer and unsets a variable.
        if (SanitizerReservesAddressSpace()) {
            GTEST_SKIP() << "an address space limit cannot be set under this sanitizer";
        }
        StandInApp::SetUp();
    }

    // A text larger than the headroom of every case below.
    const std::string m_huge = std::string(200 * kMiB, 'h');
    // Smaller than the 200 MiB text, so not even one new copy of it fits, yet ample for ordinary
    // reports. The text itself is mapped before the fork and takes nothing from this room.
    static constexpr size_t kHeadroom = 150 * kMiB;
};

struct LimitCase {
    const char* name;
    std::function<bool(const std::string& huge, const std::string& appDir)> op;
    // kReturnedTrue or kReturnedFalse; 0: either, the operation has no
    // failure value.
    int expected;
};

TEST_F(AllocationFailure, EveryOperationReturnsItsFailureValue)
{
    // Today's agent log, larger than the headroom; its tail fits nowhere.
    const std::string logDir = dir().path() + "/data";
    ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
    // The names data.0 to data.7 cover weekday numbers counted from 0 as well as from 1, so the
    // outcome does not hang on the day the test runs.
    for (int day = 0; day <= 7; ++day) {
        MakeSparseFile(logDir + "/data." + std::to_string(day), static_cast<off_t>(400 * kMiB));
    }
    // A dump near the largest allowed, which compression cannot shrink.
    std::string dump(80 * kMiB, '\0');
    // The state must not start at zero: these shifts and exclusive-ors would keep it there, and a
    // dump of zeros would compress to almost nothing.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char& byte : dump) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    dir().write("core.1", dump);
    // clear() alone keeps the capacity. shrink_to_fit() asks for the 80 MiB to be given back
    // before the children measure what they have mapped.
    dump.clear();
    dump.shrink_to_fit();
    const std::string bigFile = dir().file("big");
    MakeSparseFile(bigFile, static_cast<off_t>(400 * kMiB));

    const std::vector<LimitCase> cases = {
        {"SendErrInfo",
         [](const std::string& huge, const std::string&) {
             return CReportError::SendErrInfo(huge, static_cast<CReportError::_enErrNo>(7));
         },
         kReturnedFalse},
        {"SendCrashInfo with a huge description",
         [](const std::string& huge, const std::string&) {
             return CReportError::SendCrashInfo(huge, "bt", true);
         },
         kReturnedFalse},
        {"SendCrashInfo with a huge backtrace",
         [](const std::string& huge, const std::string&) {
             return CReportError::SendCrashInfo("crash", huge, false);
         },
         kReturnedFalse},
        {"EncryptPostBuffer",
         [](const std::string& huge, const std::string&) {
             std::string hex = "kept";
             const bool ok = CReportError::EncryptPostBuffer(huge, hex);
             // True would mean either unexpected success or a changed output string, so the
             // expected false proves both that the call failed and that hex was left alone.
             return ok || hex != "kept";
         },
         kReturnedFalse},
        {"ReadFileFromTail",
         [](const std::string&, const std::string& appDir) {
             // Asks for 300 MiB, twice the headroom, from a 400 MiB file. An empty string is the
             // failure value here.
             return !CReportError::ReadFileFromTail(appDir + "/big", 300 * kMiB).empty();
         },
         kReturnedFalse},
        {"SendLastLog",
         [](const std::string&, const std::string&) {
             return CReportError::SendLastLog(static_cast<long>(100 * kMiB));
         },
         kReturnedFalse},
        {"SetReportError keeps the earlier entry",
         [](const std::string& huge, const std::string&) {
             SetReportError("earlier");
             SetReportError(huge);
             // IsReportError is expected to answer false for a text already recorded, so the
             // negation is true only when the earlier entry outlived the failed attempt to add the
             // huge one.
             return !IsReportError("earlier");
         },
         kReturnedTrue},
        {"IsReportError",
         [](const std::string& huge, const std::string&) { return IsReportError(huge); },
         kReturnedTrue},
        {"SendKillSelfInfo",
         [](const std::string& huge, const std::string&) {
             return CReportError::SendKillSelfInfo(huge, CReportError::KILL_SELF_UNSPECIFIED);
         },
         kReturnedFalse},
        {"BuildKillSelfPostBuffer leaves its out string",
         [](const std::string& huge, const std::string&) {
             std::string buffer = "kept";
             const bool ok = CReportError::BuildKillSelfPostBuffer(
                 huge, CReportError::KILL_SELF_UNSPECIFIED, "name", "1.0", "bt", buffer);
             return ok || buffer != "kept";
         },
         kReturnedFalse},
        // Packed from the caller's text itself, which compresses to little:
        // no copy of the input is made, so the report fits the headroom.
        {"GetSendBuffer packs in place",
         [](const std::string& huge, const std::string&) {
             return !CReportError::GetSendBuffer(huge, "name").empty();
         },
         kReturnedTrue},
        {"CacheKillSelfInfo",
         [](const std::string& huge, const std::string&) {
             return CReportError::CacheKillSelfInfo(
                 CReportError::GetKillSelfCacheFilePath("korvalinmonitor"), huge,
                 CReportError::KILL_SELF_UNSPECIFIED);
         },
         kReturnedFalse},
        {"SendDumpFile keeps the dump",
         [](const std::string&, const std::string& appDir) {
             // False needs both halves: the dump was not sent, and its file is still there for a
             // later try.
             const bool sent = CReportError::SendDumpFile(appDir + "/core.1", "agent");
             return sent || !TempDir::exists(appDir + "/core.1");
         },
         kReturnedFalse},
        {"SendPostBufferToUpdate",
         [](const std::string& huge, const std::string&) {
             return CReportError::SendPostBufferToUpdate(huge);
         },
         0},
        {"GetUuid", [](const std::string&, const std::string&) { return !GetUuid().empty(); }, 0},
        {"CpuMaxProc",
         [](const std::string&, const std::string&) {
             CpuMaxProc(0);
             return true;
         },
         kReturnedTrue},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a child of its own, so entries recorded or memory used by one operation
        // cannot affect the next.
        const int status = RunUnderLimit(kHeadroom, [&] { return c.op(m_huge, dir().path()); });
        if (c.expected == 0) {
            EXPECT_TRUE(status == kReturnedTrue || status == kReturnedFalse) << Describe(status);
        } else {
            EXPECT_EQ(status, c.expected) << Describe(status);
        }
    }
}

// The same limit leaves room for ordinary reports: the failures above come
// from the size of the input, not from a child that cannot work at all.
TEST_F(AllocationFailure, OrdinaryReportsStillGoOutUnderTheLimit)
{
    const int error = RunUnderLimit(kHeadroom, [] {
        return CReportError::SendErrInfo("ordinary error", static_cast<CReportError::_enErrNo>(7));
    });
    EXPECT_EQ(error, kReturnedTrue) << Describe(error);
    const int crash =
        RunUnderLimit(kHeadroom, [] { return CReportError::SendCrashInfo("crash", "bt", true); });
    EXPECT_EQ(crash, kReturnedTrue) << Describe(crash);

    // The first child has ended before the second starts, so the requests arrive in a fixed order:
    // the error at index 0, the crash at index 1.
    ASSERT_TRUE(server().waitForRequests(2, 10s));
    const auto requests = server().requests();
    // RecordOfBody gives an empty string when the body does not decrypt, so this also fails for a
    // damaged envelope.
    EXPECT_NE(RecordOfBody(requests[0].body).find("ordinary error"), std::string::npos);
    EXPECT_NE(RecordOfBody(requests[1].body).find("clientcrash"), std::string::npos);
}

// With almost no room at all, every operation still returns.
TEST_F(AllocationFailure, NoRoomAtAllStillReturns)
{
    // 64 KiB is 16 pages of 4096 bytes. The child can still use free memory in the heap it
    // inherited, so an operation may succeed or fail, and both are accepted below.
    constexpr size_t kTinyHeadroom = 64 * 1024;
    const std::vector<std::function<bool()>> ops = {
        [] {
            return CReportError::SendErrInfo("tiny room", static_cast<CReportError::_enErrNo>(1));
        },
        [] { return CReportError::SendCrashInfo("crash", "bt", true); },
        [] { return CReportError::SendLastLog(4096); },
        [] { return CReportError::SendPostBufferToUpdate("{\"version\":1,\"data\":\"\"}"); },
        [] {
            std::string hex;
            return CReportError::EncryptPostBuffer("plain", hex);
        },
        [] { return !GetUuid().empty(); },
        [] {
            CpuMaxProc(0);
            return true;
        },
        [] {
            return CReportError::SendKillSelfInfo("tiny room", CReportError::KILL_SELF_UNSPECIFIED);
        },
        [] {
            const std::string path = CReportError::GetKillSelfCacheFilePath("korvalinmonitor");
            // The cached report is sent only if caching it worked; a failure in the first step
            // ends the operation with false.
            return CReportError::CacheKillSelfInfo(path, "tiny room",
                                                   CReportError::KILL_SELF_UNSPECIFIED) &&
                   CReportError::ReportCachedKillSelfInfo(path);
        },
        [] { return !CReportError::GetSendBuffer("data", "name").empty(); },
        [] { return CReportError::IsTodaySend(); },
        [] {
            bool nscdHostsSeen = true;
            CReportError::SendMemInfo(nscdHostsSeen);
            return !nscdHostsSeen;
        },
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        const int status = RunUnderLimit(kTinyHeadroom, ops[i]);
        // What fails here is an exception, death by a signal, a hang, a limit that could not be
        // set or an unknown exit status.
        EXPECT_TRUE(status == kReturnedTrue || status == kReturnedFalse) << Describe(status);
    }
}

}  // namespace
