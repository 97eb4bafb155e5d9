#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The recording fake of the agent's libraries. Every answer a report can get
// from the host is a field here; every call the library makes is recorded.
// Files, directories, strings, hex, Base64 and zlib are the real ones.

// A getter's answer: the text is written into the out argument when it is not
// empty, whatever ok says, so "false but wrote something" can be staged.
struct FakeAnswer {
    bool ok = false;
    std::string text;
};

struct FakeCall {
    std::string op;
    std::vector<std::string> args;
};

struct FakeLogLine {
    int level = 0;
    std::string source;
    int line = 0;
    std::string message;
};

struct FakeHost {
    // Configuration object: present unless configPresent is false at Reset().
    bool configPresent = true;
    FakeAnswer identityIp;
    bool localIpListOk = true;
    std::vector<std::string> localIpList;
    FakeAnswer machineUuid;
    std::string sysInfo;
    FakeAnswer clientVersion;
    FakeAnswer buildUnixTime;
    FakeAnswer buildGitCommit;

    // Thread monitor: present when monitorPresent is true at Reset().
    bool monitorPresent = false;
    std::string threadsInfo;
    uint32_t threadCount = 0;

    // The cipher returns the plain text as its "cipher text" unless refusing,
    // so tests read a record back with fromHex. The padded cipher (chosen by
    // VEXIL_FAKE_CIPHER=padded in the environment) keeps what else a host may
    // choose: a 16-byte IV before the text, padding to 16 bytes, uppercase
    // hex, and refusal of an empty text. Tests read records through
    // FakeOpen, and predict texts through FakeSeal and FakeHex.
    bool cipherRefuses = false;
    bool paddedCipher = false;

    // Runs inside every xxAesEncrypt call, before it answers: a test can
    // change the world between a report's encryption and its post.
    std::function<void()> onEncrypt;

    // WriteNewFile as a host may also do it, which the contract allows:
    // open the path (links followed), empty it, write the text in place.
    // Otherwise the stand-in's write through a temporary file and a rename.
    bool writeNewFileInPlace = false;

    bool httpResult = true;

    // Application and process.
    std::string appDir;          // GetApplicationDirPath
    std::string currentAppPath;  // CDirCom::currentAppPath; appDir when empty
    std::string appFileName = "vexil-agent";
    int32_t pid = 0;  // 0: the real pid
    std::string vexilUuid = "00000000-0000-4000-8000-00000000cafe";

    // Date of CTimeUtil::GetCurrentDataTime.
    int32_t year = 2026;
    int32_t month = 12;
    int32_t dayOfMonth = 22;
    int32_t dayOfWeek = 2;

    // Restores every answer to its default, clears the recordings, recreates
    // the configuration object and thread monitor as the flags say, and goes
    // back to the real clock.
    void Reset();

    // Recordings.
    void Record(const std::string& op, std::vector<std::string> args);
    void Log(int level, const char* source, int line, std::string message);
    std::vector<FakeCall> Calls() const;
    std::vector<FakeCall> CallsTo(const std::string& op) const;
    size_t CountOf(const std::string& op) const;
    std::vector<FakeLogLine> LogLines() const;
    std::vector<std::string> LogMessages() const;
    void ClearRecordings();

    // The clock that time(2) returns in the test process.
    void SetNow(int64_t seconds);
    void UseRealClock();
    bool clockIsFake() const { return m_fakeClock.load(); }
    int64_t now() const { return m_now.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<FakeCall> m_calls;
    std::vector<FakeLogLine> m_log;
    std::atomic<bool> m_fakeClock{false};
    std::atomic<int64_t> m_now{0};
};

FakeHost& Fake();

// What the fake cipher makes of plain (the cipher text); false where it refuses.
bool FakeSeal(const std::string& plain, std::string& cipher);
// The inverse; false for a text the cipher could not have made.
bool FakeOpen(const std::string& cipher, std::string& plain);
// Hex as the fake host writes it.
std::string FakeHex(const std::string& bytes);
// The hex text of the sealed plain text, as CReportError::EncryptPostBuffer gives it.
std::string FakeSealedHex(const std::string& plain);
// The plain text inside a hex text of the fake cipher; fails the test otherwise.
std::string FakeOpenHex(const std::string& hex);
