#pragma once

#include <cstdint>
#include <string>

#define VEXIL_ERROR_API __attribute__((visibility("default")))

// Implemented by the agent. The library calls CollectMemInfo with an empty
// text and appends what it leaves there to the memory map report; it never
// owns or deletes the watcher.
class IMemWatch {
public:
    virtual bool CollectMemInfo(std::string& text) = 0;

protected:
    ~IMemWatch() = default;
};

// Reports the agent's own troubles to its report server. Every operation is
// static, runs on the caller's thread, posts synchronously and never throws.
class VEXIL_ERROR_API CReportError {
public:
    // The agent's error numbers; any 32-bit value passes through unchanged.
    enum _enErrNo : int32_t {
        ERRNO_LAST_LOG = 2,
    };

    // The agent's kill-self reasons; any 32-bit value passes through unchanged.
    enum _enKillSelf : int32_t {
        KILL_SELF_UNSPECIFIED = 0,
    };

    CReportError();
    ~CReportError();

    static IMemWatch* m_pMemWatch;
    static void SetMemWatch(IMemWatch* watcher);

    static bool EncryptPostBuffer(const std::string& plainText, std::string& hexText);
    static bool SendPostBufferToUpdate(const std::string& postBuffer);

    static bool IsTodaySend();

    static bool SendErrInfo(const std::string& errInfo, _enErrNo errNo);
    static std::string ReadFileFromTail(const std::string& path, long n);
    static bool SendLastLog(long n);

    static std::string GetSendBuffer(const std::string& data, const std::string& name);
    static bool SendDumpFile(const std::string& path, std::string appName);
    static void SendMemInfo(bool& nscdHostsSeen);

    static bool SendCrashInfo(const std::string& crashInfo, const std::string& backtrace,
                              bool withHostInfo);

    static bool BuildKillSelfPostBuffer(const std::string& killInfo, _enKillSelf reason,
                                        const std::string& clientName,
                                        const std::string& clientVersion,
                                        const std::string& backtrace, std::string& postBuffer);
    static bool SendKillSelfInfo(const std::string& killInfo, _enKillSelf reason,
                                 const std::string& clientName, const std::string& clientVersion,
                                 const std::string& backtrace);
    static bool SendKillSelfInfo(const std::string& killInfo, _enKillSelf reason);

    static std::string GetKillSelfCacheFilePath(const std::string& appName);
    static bool CacheKillSelfInfo(const std::string& path, const std::string& killInfo,
                                  _enKillSelf reason);
    static bool ReportCachedKillSelfInfo(const std::string& path);
};

// The report gate: the error text posted last and when.
VEXIL_ERROR_API void SetReportError(const std::string& text);
VEXIL_ERROR_API bool IsReportError(const std::string& text);

VEXIL_ERROR_API std::string GetUuid();

// Takes a backtrace of the calling thread and discards it.
VEXIL_ERROR_API void CpuMaxProc(int);
