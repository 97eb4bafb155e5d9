/*
 * Keeps the single process-wide state that the fakes answer from, collects the calls and log lines
 * they report, and replaces time(2) with a clock a test can set. A test sets the presence flags,
 * calls Reset(), stages its answers, runs the code under test and then reads the recordings. One
 * mutex guards the recordings and the clock is atomic. The answer fields are plain, so change them
 * only while no other thread reads them. The cipher helpers at the end let a test predict or read
 * back sealed text under either cipher mode.
 */
#include "FakeHost.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "Encoding.h"
#include "zubUtil/AlgorithmUtil.h"

#include "vexilCommon/Config.h"
#include "vexilCommon/Monitor.h"

// Built on first use, so a call to time() during another file's static initialisation already
// finds a constructed host.
FakeHost& Fake()
{
    static FakeHost host;
    return host;
}

// Leaves configPresent, monitorPresent and appDir as they are: the caller sets the two flags
// before the call, as they are read here.
void FakeHost::Reset()
{
    identityIp = {};
    localIpListOk = true;
    localIpList.clear();
    machineUuid = {};
    sysInfo.clear();
    clientVersion = {};
    buildUnixTime = {};
    buildGitCommit = {};
    threadsInfo.clear();
    threadCount = 0;
    cipherRefuses = false;
    writeNewFileInPlace = false;
    // A hook left over from an earlier test could refer to locals that no longer exist.
    onEncrypt = nullptr;
    // Read again at each Reset(); unset, or set to another text than "padded", it selects the
    // plain cipher.
    const char* cipher = getenv("VEXIL_FAKE_CIPHER");
    paddedCipher = cipher != nullptr && std::string(cipher) == "padded";
    httpResult = true;
    currentAppPath.clear();
    appFileName = "vexil-agent";
    pid = 0;
    vexilUuid = "00000000-0000-4000-8000-00000000cafe";
    year = 2026;
    month = 12;
    dayOfMonth = 22;
    dayOfWeek = 2;

    // The old object goes before its successor is made, and the reference count is set to match
    // the pointer: 1 with an object, 0 with null. Pointers obtained before Reset() dangle
    // afterwards.
    delete CSingleton<CConfig>::m_pInstance;
    CSingleton<CConfig>::m_pInstance = configPresent ? new CConfig() : nullptr;
    CSingleton<CConfig>::m_nRef = configPresent ? 1 : 0;
    delete CSingleton<CMonitor>::m_pInstance;
    CSingleton<CMonitor>::m_pInstance = monitorPresent ? new CMonitor() : nullptr;
    CSingleton<CMonitor>::m_nRef = monitorPresent ? 1 : 0;

    ClearRecordings();
    UseRealClock();
}

void FakeHost::Record(const std::string& op, std::vector<std::string> args)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({op, std::move(args)});
}

void FakeHost::Log(int level, const char* source, int line, std::string message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A std::string must not be built from a null pointer, so a null source is kept as an empty
    // text.
    m_log.push_back({level, source != nullptr ? source : "", line, std::move(message)});
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<FakeCall> FakeHost::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<FakeCall> FakeHost::CallsTo(const std::string& op) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<FakeCall> matching;
    for (const FakeCall& call : m_calls) {
        if (call.op == op) {
            matching.push_back(call);
        }
    }
    return matching;
}

size_t FakeHost::CountOf(const std::string& op) const
{
    return CallsTo(op).size();
}

std::vector<FakeLogLine> FakeHost::LogLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

// Takes no lock itself because LogLines() does; std::mutex is not recursive, so locking here
// around that call would deadlock.
std::vector<std::string> FakeHost::LogMessages() const
{
    std::vector<std::string> messages;
    for (const FakeLogLine& line : LogLines()) {
        messages.push_back(line.message);
    }
    return messages;
}

void FakeHost::ClearRecordings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_log.clear();
}

void FakeHost::SetNow(int64_t seconds)
{
    // The time is stored before the flag, so a thread that sees the fake clock switched on also
    // sees its new time.
    m_now = seconds;
    m_fakeClock = true;
}

void FakeHost::UseRealClock()
{
    m_fakeClock = false;
}

// The library reads the gate clock with time(2); defining it in the test
// executable puts the test in charge of it.
extern "C" time_t time(time_t* out)
{
    time_t now;
    if (Fake().clockIsFake()) {
        now = static_cast<time_t>(Fake().now());
    } else {
        // Asks clock_gettime, as a call to time() here would come back to this function.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

namespace {

constexpr size_t kBlock = 16;
// Fixed, so that two encryptions of one text compare equal as with the plain
// cipher; not ASCII, so that no test mistakes it for record text.
const std::string kIv = "\x80\x91\xA2\xB3\xC4\xD5\xE6\xF7\x08\x19\x2A\x3B\x4C\x5D\x6E\x7F";

}  // namespace

bool FakeSeal(const std::string& plain, std::string& cipher)
{
    if (Fake().cipherRefuses) {
        return false;
    }
    if (!Fake().paddedCipher) {
        cipher = plain;
        return true;
    }
    if (plain.empty()) {
        return false;
    }
    // The pad is 1 to 16 bytes, each holding the pad length. 5 bytes of text get 11 and seal to 16
    // + 5 + 11 = 32 bytes; 16 bytes get a full block of 16 and seal to 48.
    const size_t pad = kBlock - plain.size() % kBlock;
    cipher = kIv + plain + std::string(pad, static_cast<char>(pad));
    return true;
}

bool FakeOpen(const std::string& cipher, std::string& plain)
{
    if (!Fake().paddedCipher) {
        plain = cipher;
        return true;
    }
    // The shortest sealed text is the IV and one padded block, 32 bytes.
    if (cipher.size() < 2 * kBlock || cipher.size() % kBlock != 0 ||
        cipher.compare(0, kBlock, kIv) != 0) {
        return false;
    }
    const size_t pad = static_cast<unsigned char>(cipher.back());
    // The range is tested first so that the subtraction cannot wrap. Then every byte of the tail
    // must equal the last one: with 32 bytes ending in 11, those from index 21 on.
    if (pad == 0 || pad > kBlock ||
        cipher.find_first_not_of(cipher.back(), cipher.size() - pad) != std::string::npos) {
        return false;
    }
    plain = cipher.substr(kBlock, cipher.size() - kBlock - pad);
    return true;
}

std::string FakeHex(const std::string& bytes)
{
    return codec::ToHex(bytes, Fake().paddedCipher);
}

std::string FakeSealedHex(const std::string& plain)
{
    std::string cipher;
    // A refusal fails the test without stopping it; the result is then the hex of an empty text.
    EXPECT_TRUE(FakeSeal(plain, cipher)) << "the fake cipher refuses this text";
    return FakeHex(cipher);
}

std::string FakeOpenHex(const std::string& hex)
{
    std::string cipher;
    std::string plain;
    EXPECT_TRUE(zub::CAlgorithmUtil::fromHex(hex, cipher)) << hex.substr(0, 64);
    EXPECT_TRUE(FakeOpen(cipher, plain)) << "not a text of the fake cipher: " << hex.substr(0, 64);
    return plain;
}
