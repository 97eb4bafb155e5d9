/*
 * Checks CReportError::SendDumpFile: when a dump is sent, refused, kept or removed, what is
 * logged, and how the upload name is put together. Tests write a dump under the application
 * directory, set the answers of the shared Fake(), make the call, and compare the result with the
 * recorded posts and log lines and with what is left on disk. The quota counter and the dumps are
 * real files that outlive a call, so tests running many cases clear the counter between them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ContractTest.h"
#include "DumpUpload.h"
#include "FileReportRecord.h"
#include "ReportError.h"
#include "TempDir.h"

namespace {

// 81 MiB, the largest file still sent; one byte more is refused.
constexpr uint64_t kLargestDump = 84934656;
// 15 MiB for the finished request body, checked apart from the size of the file.
constexpr size_t kBodyLimit = 15728640;
// The log texts in kBeginSmall and kBeginSteered spell out the dump sizes, so they have to change
// with these constants.
constexpr size_t kSmallDumpSize = 4096;
// Large enough that its body comes within a few thousand bytes of the limit,
// so that the upload name can make up the rest.
constexpr size_t kSteeredDumpSize = 5895000;

// The pattern repeats only after 251 bytes and takes each value from 0 to 250, null bytes
// included. Content that was cut, shifted or treated as a C string would not compare equal.
std::string SmallDump()
{
    std::string dump(kSmallDumpSize, '\0');
    for (size_t i = 0; i < dump.size(); ++i) {
        dump[i] = static_cast<char>(i * 7 % 251);
    }
    return dump;
}

// "%u" in expected stands for any unsigned decimal number.
bool LogMatches(const std::string& expected, const std::string& actual)
{
    const size_t wildcard = expected.find("%u");
    if (wildcard == std::string::npos) {
        return expected == actual;
    }
    // The text before the wildcard must agree exactly. Only the first "%u" is a wildcard; a second
    // would be compared as plain text.
    if (actual.compare(0, wildcard, expected, 0, wildcard) != 0) {
        return false;
    }
    const std::string tail = expected.substr(wildcard + 2);
    // Asks for at least one character in place of the number, and keeps the text before and after
    // it from overlapping. It also guards the subtractions, which would wrap around on a shorter
    // text.
    if (actual.size() < wildcard + tail.size() + 1 ||
        actual.compare(actual.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    for (size_t i = wildcard; i < actual.size() - tail.size(); ++i) {
        // The cast matters because isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(actual[i]))) {
            return false;
        }
    }
    return true;
}

class DumpUploadTest : public ContractTest {
protected:
    std::string DumpPath(const std::string& name = "core.4242") const
    {
        return appDir() + "/dumps/" + name;
    }
    std::string WriteDump(const std::string& content, const std::string& name = "core.4242") const
    {
        return dir().write("dumps/" + name, content);
    }
    // A file of the given size that takes no room on disk.
    std::string WriteSparseDump(uint64_t size) const
    {
        // Creates the file first, as the open below does not ask for creation. Lengthening it with
        // ftruncate makes the new part read as zeros, which is what the posted content is compared
        // with later.
        const std::string path = WriteDump("");
        const int fd = open(path.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        return path;
    }
    // 24 is the first count that refuses. The name is the fake's default date, so this works only
    // while a test leaves the date alone.
    void SpendQuota() const { dir().write("sdate/20261222", "24"); }
    std::string QuotaCount() const { return TempDir::read(appDir() + "/sdate/20261222"); }

    // The application name that brings SendDumpFile's body of content closest
    // to the limit, from within (fits) or from beyond, and that body's length.
    // Every byte of the upload name adds one byte to the record; the cipher
    // decides what that does to the body, so its lengths are taken from the
    // fake cipher itself.
    static std::string AppNameForBody(const std::string& content, const std::string& fileName,
                                      bool fits, size_t& bodySize)
    {
        // One letter, because an empty application name would be replaced by the running
        // application's own.
        const std::string base = "a";
        // Length of the plain record for the shortest name. The name is joined here as
        // SendDumpFile joins it, so the lengths found below hold for the real upload.
        const size_t basePlain =
            RecordOf(CReportError::GetSendBuffer(content, base + GetBuildTag() + "_" + fileName))
                .size();
        // The calls made for measuring must not show up among those of the upload under test.
        Fake().ClearRecordings();
        // The envelope adds 23 bytes around the hex text. A run of equal letters can replace the
        // record, provided the sealed length depends on the plain length alone.
        const auto bodyFor = [basePlain](size_t extra) {
            return 23 + FakeSealedHex(std::string(basePlain + extra, 'a')).size();
        };
        // The fewest extra letters that take the body past the limit.
        size_t low = 0;
        // The two checks below make the search valid: no extra letters fit, and 65536 of them do
        // not.
        size_t high = 1 << 16;
        EXPECT_LE(bodyFor(0), kBodyLimit);
        EXPECT_GT(bodyFor(high), kBodyLimit);
        // Throughout the loop high stands for a body past the limit, and every count below low
        // fits. They meet at the smallest count that is too much.
        while (low < high) {
            const size_t middle = (low + high) / 2;
            if (bodyFor(middle) > kBodyLimit) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        // low is at least 1 here, since zero extra letters were seen to fit, so low - 1 cannot
        // wrap around. It is the largest count that still fits.
        const size_t extra = fits ? low - 1 : low;
        bodySize = bodyFor(extra);
        return base + std::string(extra, 'a');
    }
};

// kSteeredFits and kSteeredOver: the largest body within the limit and the
// smallest beyond it.
enum class DumpKind { kNone, kSmall, kSparse, kEmpty, kSteeredFits, kSteeredOver };

// One upload and all that must be true after it. dumpKept is false also when there was no file to
// begin with. logs is the complete list of messages in order, where "%u" matches any number and
// "%body" is replaced by the computed body length.
struct DumpCase {
    const char* label;
    bool quotaSpent;
    DumpKind dump;
    uint64_t size;  // kSparse: the file's size
    bool postSucceeds;
    bool cipherRefuses;
    bool result;
    bool dumpKept;
    size_t posts;
    std::vector<std::string> logs;
};

const std::string kBeginSmall = "begin to send dump, dump size is 4096";
const std::string kBeginSteered = "begin to send dump, dump size is 5895000";

// The cases follow the order of the checks: quota, file, file size, reading, body size, post. A
// spent quota returns true though nothing is sent, and the dump is removed. Past the quota check,
// only a successful post removes it. The 81 MiB case gets under the 15 MiB body limit because its
// zeros compress well.
const DumpCase kDumpCases[] = {
    {"quota spent: the dump is removed unsent",
     true,
     DumpKind::kSmall,
     0,
     true,
     false,
     true,
     false,
     0,
     {}},
    {"quota spent without a file", true, DumpKind::kNone, 0, true, false, true, false, 0, {}},
    {"missing file uses a grant", false, DumpKind::kNone, 0, true, false, false, false, 0, {}},
    {"dump of exactly 84934656 bytes is sent",
     false,
     DumpKind::kSparse,
     kLargestDump,
     true,
     false,
     true,
     false,
     1,
     {"begin to send dump, dump size is 84934656"}},
    {"dump of 84934657 bytes is refused",
     false,
     DumpKind::kSparse,
     kLargestDump + 1,
     true,
     false,
     false,
     true,
     0,
     {"begin to send dump, dump size is 84934657", "dump size is 84934657, it is too big"}},
    {"empty dump is a read failure",
     false,
     DumpKind::kEmpty,
     0,
     true,
     false,
     false,
     true,
     0,
     {"begin to send dump, dump size is 0", "read dump file fail, error code is %u"}},
    {"largest body is posted",
     false,
     DumpKind::kSteeredFits,
     0,
     true,
     false,
     true,
     false,
     1,
     {kBeginSteered}},
    {"body past the limit is refused",
     false,
     DumpKind::kSteeredOver,
     0,
     true,
     false,
     false,
     true,
     0,
     {kBeginSteered, "dump buffer size is %body, it is too big"}},
    {"empty file report buffer",
     false,
     DumpKind::kSmall,
     0,
     true,
     true,
     false,
     true,
     0,
     {kBeginSmall}},
    {"post failure keeps the dump",
     false,
     DumpKind::kSmall,
     0,
     false,
     false,
     false,
     true,
     1,
     {kBeginSmall}},
    {"successful post removes the dump",
     false,
     DumpKind::kSmall,
     0,
     true,
     false,
     true,
     false,
     1,
     {kBeginSmall}},
};

TEST_F(DumpUploadTest, OutcomeDecidesResultMessagesAndTheDumpsFate)
{
    for (const DumpCase& c : kDumpCases) {
        SCOPED_TRACE(c.label);
        // Fake answers, quota counter and dumps are all put back. A leftover counter would upset
        // the expected count of 1, and a dump kept by an earlier case would be found by one that
        // is meant to have none.
        Fake().Reset();
        std::filesystem::remove_all(appDir() + "/sdate");
        std::filesystem::remove_all(appDir() + "/dumps");
        if (c.quotaSpent) {
            SpendQuota();
        }

        std::string appName = "korvalinmonitor";
        std::string content;
        size_t steeredBody = 0;
        switch (c.dump) {
            case DumpKind::kNone:
                break;
            case DumpKind::kSmall:
                content = SmallDump();
                WriteDump(content);
                break;
            case DumpKind::kSparse:
                WriteSparseDump(c.size);
                break;
            case DumpKind::kEmpty:
                WriteDump("");
                break;
            case DumpKind::kSteeredFits:
            case DumpKind::kSteeredOver:
                // Compressible bytes would shrink and leave the body far from the limit; with
                // these, each added letter of the name can bring it closer.
                content = IncompressibleBytes(kSteeredDumpSize, 11);
                WriteDump(content);
                appName = AppNameForBody(content, "core.4242", c.dump == DumpKind::kSteeredFits,
                                         steeredBody);
                break;
        }
        // Set after AppNameForBody, which builds a record through the cipher itself and needs it
        // working.
        Fake().httpResult = c.postSucceeds;
        Fake().cipherRefuses = c.cipherRefuses;

        EXPECT_EQ(CReportError::SendDumpFile(DumpPath(), appName), c.result);

        EXPECT_EQ(TempDir::exists(DumpPath()), c.dumpKept);
        // A grant is used as soon as the quota check passes, so the failing cases, the missing
        // file among them, also leave 1.
        EXPECT_EQ(QuotaCount(), c.quotaSpent ? "24" : "1");
        EXPECT_EQ(Fake().CountOf("HttpPost"), c.posts);
        const std::vector<std::string> logs = Fake().LogMessages();
        // Stops the test when the counts differ, because the loop below indexes c.logs by the
        // position in logs. The last message is shown as a hint.
        ASSERT_EQ(logs.size(), c.logs.size()) << (logs.empty() ? "" : logs.back());
        for (size_t i = 0; i < logs.size(); ++i) {
            std::string expected = c.logs[i];
            const size_t body = expected.find("%body");
            if (body != std::string::npos) {
                expected.replace(body, 5, std::to_string(steeredBody));
            }
            EXPECT_TRUE(LogMatches(expected, logs[i])) << logs[i];
        }
        for (const FakeLogLine& line : Fake().LogLines()) {
            EXPECT_EQ(line.level, 3);
            EXPECT_EQ(line.source, "ReportError");
        }
        if (c.dump == DumpKind::kSteeredFits) {
            // Ties the computed length to the real one: if the envelope or the name changed, the
            // cases at the limit would no longer be at the limit.
            EXPECT_EQ(PostedBody().size(), steeredBody);
            // Hex digits make every envelope odd: one byte short of the limit
            // is as close as the plain cipher comes.
            EXPECT_GT(steeredBody + (Fake().paddedCipher ? 32 : 2), kBodyLimit);
        }
        // Also covers the failed post, whose body is recorded all the same.
        if (c.posts == 1) {
            const FileReportRecord record = ParseFileReportRecord(PostedRecord());
            if (c.dump == DumpKind::kSparse) {
                // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes
                // of binary. content is empty for a sparse dump, so the expected zeros are made
                // from the size.
                EXPECT_TRUE(record.content == std::string(static_cast<size_t>(c.size), '\0'))
                    << "the posted dump differs";
            } else {
                EXPECT_TRUE(record.content == content) << "the posted dump differs";
            }
        }
    }
}

TEST_F(DumpUploadTest, SpentQuotaTouchesNothingElse)
{
    SpendQuota();
    WriteDump(SmallDump());
    EXPECT_TRUE(CReportError::SendDumpFile(DumpPath(), "korvalinmonitor"));
    std::vector<std::string> ops;
    for (const FakeCall& call : Fake().Calls()) {
        ops.push_back(call.op);
    }
    // The date is needed to find the counter. After that nothing is asked of the host: no build
    // tag, no cipher, no post and no log line.
    EXPECT_EQ(ops, std::vector<std::string>{"GetCurrentDataTime"});
}

TEST_F(DumpUploadTest, PostGoesToTheUpdatePathWithTheLongTimeOut)
{
    WriteDump(SmallDump());
    ASSERT_TRUE(CReportError::SendDumpFile(DumpPath(), "korvalinmonitor"));
    const auto posts = Fake().CallsTo("HttpPost");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].args[0], kUrl);
    // Ten times the 30000 that a crash report is given.
    EXPECT_EQ(posts[0].args[2], "300000");
    EXPECT_EQ(posts[0].args[3], "1");
    EXPECT_EQ(posts[0].args[4], "1");
    EXPECT_EQ(posts[0].args[5], "") << "the client gets an empty response string";

    const FileReportRecord record = ParseFileReportRecord(PostedRecord());
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.type, "log");
    EXPECT_EQ(record.fileType, "core");
    EXPECT_TRUE(record.content == SmallDump());
}

// The host's answers and the application name for one upload, with the logfile member they must
// lead to.
struct UploadNameCase {
    const char* label;
    bool configPresent;
    FakeAnswer buildTime;
    FakeAnswer commit;
    std::string appName;
    std::string logfile;
};

TEST_F(DumpUploadTest, UploadNameIsApplicationBuildAndFileName)
{
    // "_b" with the build time and "_g" with the commit are each added when their own read
    // succeeds, independently of the other. The success flag decides, not the text: a failed read
    // with text adds nothing, while a successful read of an empty text still adds the bare "_b" or
    // "_g".
    const UploadNameCase cases[] = {
        {"build time and commit",
         true,
         {true, "1766400000"},
         {true, "9f3e2a1"},
         "korvalinmonitor",
         "korvalinmonitor_b1766400000_g9f3e2a1_core.4242"},
        {"no configuration object",
         false,
         {true, "1766400000"},
         {true, "9f3e2a1"},
         "korvalinmonitor",
         "korvalinmonitor_core.4242"},
        {"build time read fails, commit read succeeds",
         true,
         {false, ""},
         {true, "9f3e2a1"},
         "korvalinmonitor",
         "korvalinmonitor_g9f3e2a1_core.4242"},
        {"a failed read's text is not used",
         true,
         {false, "1766400000"},
         {true, "9f3e2a1"},
         "korvalinmonitor",
         "korvalinmonitor_g9f3e2a1_core.4242"},
        {"commit read fails",
         true,
         {true, "1766400000"},
         {false, "9f3e2a1"},
         "korvalinmonitor",
         "korvalinmonitor_b1766400000_core.4242"},
        {"both reads fail",
         true,
         {false, ""},
         {false, ""},
         "korvalinmonitor",
         "korvalinmonitor_core.4242"},
        {"an empty commit after a build time",
         true,
         {true, "1766400000"},
         {true, ""},
         "korvalinmonitor",
         "korvalinmonitor_b1766400000_g_core.4242"},
        {"empty texts are used as given",
         true,
         {true, ""},
         {true, ""},
         "korvalinmonitor",
         "korvalinmonitor_b_g_core.4242"},
        {"empty appName: the running application's file name",
         true,
         {true, "1766400000"},
         {true, "9f3e2a1"},
         "",
         "vexil-agent_b1766400000_g9f3e2a1_core.4242"},
    };
    for (const UploadNameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes effect at Reset. Setting it back to true afterwards does not create an object, as
        // the untagged name of the second case shows.
        Fake().configPresent = c.configPresent;
        Fake().Reset();
        Fake().configPresent = true;
        // Set after Reset, which clears answers. In the case without a configuration object they
        // stand ready but must not reach the name.
        Fake().buildUnixTime = c.buildTime;
        Fake().buildGitCommit = c.commit;
        std::filesystem::remove_all(appDir() + "/sdate");
        // Written anew each time, because the successful upload of the case before removed it.
        WriteDump(SmallDump());

        ASSERT_TRUE(CReportError::SendDumpFile(DumpPath(), c.appName));
        const FileReportRecord record = ParseFileReportRecord(PostedRecord());
        ASSERT_TRUE(record.valid);
        EXPECT_EQ(record.logfile, c.logfile);
    }
}

TEST_F(DumpUploadTest, BuildTagWithoutConfigurationObjectIsEmpty)
{
    Fake().configPresent = false;
    Fake().Reset();
    // A usable answer is in place, so the empty tag can only come from the missing object; the
    // count below confirms that the read was not even tried.
    Fake().buildUnixTime = {true, "1766400000"};
    EXPECT_EQ(GetBuildTag(), "");
    EXPECT_EQ(Fake().CountOf("GetBuildUnixTime"), 0u);
}

}  // namespace
