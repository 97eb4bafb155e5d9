#include "KillSelfRecord.h"

#include <cstdint>

#include "HostIdentity.h"
#include "JsonRecord.h"
#include "PostEnvelope.h"
#include "ReportSettings.h"
#include "ReportUpload.h"
#include "SealedRecord.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/StringUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

// The kill-self record of the moment.
void BuildKillSelfRecord(const std::string& killInfo, CReportError::_enKillSelf reason,
                         const std::string& clientName, const std::string& clientVersion,
                         const std::string& backtrace, JsonRecord& record)
{
    const std::string identityIp = ReadIdentityIp();

    record.AddString("client_name", clientName);
    record.AddString("client_ip", identityIp);
    record.AddString("client_version", clientVersion);
    record.AddInt("kill_reason", static_cast<int32_t>(reason));
    std::string sysInfo;
    GetSysInfoText(sysInfo);
    record.AddString("kill_info", killInfo + " " + sysInfo);
    record.AddString("type", "killself");
    record.AddString("uuid", GetUuid());
    record.AddString("backtrace_info", zub::CStringUtil::stringTrimmed(backtrace));
}

}  // namespace

bool BuildKillSelfEncryptData(const std::string& killInfo, CReportError::_enKillSelf reason,
                              const std::string& clientName, const std::string& clientVersion,
                              const std::string& backtrace, std::string& encrypted)
{
    try {
        JsonRecord record;
        BuildKillSelfRecord(killInfo, reason, clientName, clientVersion, backtrace, record);
        return EncryptRecord(record, encrypted);
    } catch (...) {
        return false;
    }
}

bool BuildKillSelfEncryptDataWithKey(const std::string& killInfo, CReportError::_enKillSelf reason,
                                     const std::string& clientName,
                                     const std::string& clientVersion, const std::string& backtrace,
                                     const std::string& payloadKey, std::string& encrypted)
{
    try {
        JsonRecord record;
        BuildKillSelfRecord(killInfo, reason, clientName, clientVersion, backtrace, record);
        return EncryptRecordWithKey(record, payloadKey, encrypted);
    } catch (...) {
        return false;
    }
}

KillSelfContext GatherKillSelfContext()
{
    KillSelfContext context;
    context.clientName = zub::CToolUtil::GetApplicationFileName();
    context.clientVersion = ReadClientVersion();
    // Without a monitor threadText stays empty, and the report goes out without a backtrace.
    if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
        // The count is part of the call, not of the report.
        uint32_t count = 0;
        (void)monitor->GetThreadsInfo(context.threadText, &count);
        context.threadText = zub::CStringUtil::stringTrimmed(context.threadText);
    }
    return context;
}

bool CReportError::BuildKillSelfPostBuffer(const std::string& killInfo, _enKillSelf reason,
                                           const std::string& clientName,
                                           const std::string& clientVersion,
                                           const std::string& backtrace, std::string& postBuffer)
{
    try {
        std::string encrypted;
        if (!BuildKillSelfEncryptData(killInfo, reason, clientName, clientVersion, backtrace,
                                      encrypted)) {
            return false;
        }
        // The hex text sits in a local until here, so postBuffer is touched by this call alone.
        return BuildPostEnvelope(encrypted, postBuffer);
    } catch (...) {
        return false;
    }
}

bool CReportError::SendKillSelfInfo(const std::string& killInfo, _enKillSelf reason,
                                    const std::string& clientName, const std::string& clientVersion,
                                    const std::string& backtrace)
{
    try {
        // Read once: the server posted to is the one whose key encrypted the
        // record, also when the settings file is replaced meanwhile.
        const ReportSettings settings = LoadReportSettings();
        std::string encrypted;
        if (!BuildKillSelfEncryptDataWithKey(killInfo, reason, clientName, clientVersion, backtrace,
                                             settings.payloadKey, encrypted)) {
            return false;
        }
        std::string postBuffer;
        if (!BuildPostEnvelope(encrypted, postBuffer) || postBuffer.empty()) {
            return false;
        }
        return PostToServer(settings, postBuffer, kReportPostTimeoutMs);
    } catch (...) {
        return false;
    }
}

bool CReportError::SendKillSelfInfo(const std::string& killInfo, _enKillSelf reason)
{
    try {
        const KillSelfContext context = GatherKillSelfContext();
        // The text of the threads takes the place of the backtrace.
        return SendKillSelfInfo(killInfo, reason, context.clientName, context.clientVersion,
                                context.threadText);
    } catch (...) {
        return false;
    }
}
