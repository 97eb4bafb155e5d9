/*
 * Gathers the host's identity, the crash text and the backtrace into one JSON record, seals it
 * with the payload key and posts the result. The backtrace text is extended in a local copy before
 * it goes into the record, since the whole of it is sent as a single member. A failed seal or
 * post, like an exception on the way, reaches the caller as false.
 */
#include "HostIdentity.h"
#include "JsonRecord.h"
#include "ReportError.h"
#include "ReportSettings.h"
#include "ReportUpload.h"
#include "SealedRecord.h"
#include "vexilCommon/Monitor.h"
#include "zubUtil/ToolUtil.h"

namespace {

bool SendCrashRecord(const std::string& crashInfo, const std::string& backtrace, bool withHostInfo)
{
    std::string crashText = backtrace;
    const std::string identityIp = ReadIdentityIp();

    JsonRecord record;
    record.AddString("client_name", zub::CToolUtil::GetApplicationFileName());
    record.AddString("client_ip", identityIp);
    record.AddString("client_version", ReadClientVersion());
    record.AddString("type", "clientcrash");
    std::string sysInfo;
    GetSysInfoText(sysInfo);
    // sysInfo stays empty without a configuration object, so "boom" is then sent as "boom ".
    record.AddString("crash_info", crashInfo + " " + sysInfo);
    record.AddString("uuid", GetUuid());

    if (withHostInfo) {
        // Without a monitor only the thread text is left out; the address list still follows.
        if (CMonitor* monitor = CSingleton<CMonitor>::GetInstance()) {
            std::string threads;
            (void)monitor->GetThreadsInfo(threads, nullptr);
            crashText += threads;
        }
        std::string hostIpList;
        GetHostIpListText(hostIpList);
        crashText += "\n";
        crashText += hostIpList;
    }
    record.AddString("backtrace_info", crashText);

    const ReportSettings settings = LoadReportSettings();
    std::string envelope;
    if (!SealRecord(record, settings.payloadKey, envelope)) {
        return false;
    }
    return PostToServer(settings, envelope, kReportPostTimeoutMs);
}

}  // namespace

bool CReportError::SendCrashInfo(const std::string& crashInfo, const std::string& backtrace,
                                 bool withHostInfo)
{
    try {
        return SendCrashRecord(crashInfo, backtrace, withHostInfo);
    } catch (...) {
        return false;
    }
}
