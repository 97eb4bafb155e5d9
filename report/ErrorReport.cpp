/*
 * Reports one error text as a sealed JSON record, unless the repeat check says to skip it. The
 * check comes first, before any host value is read, and the text is marked as reported only at the
 * end.
 */
#include "HostIdentity.h"
#include "JsonRecord.h"
#include "ReportError.h"
#include "ReportLog.h"
#include "ReportSettings.h"
#include "ReportUpload.h"
#include "SealedRecord.h"
#include "zubUtil/ToolUtil.h"

namespace {

bool SendErrorRecord(const std::string& errInfo, CReportError::_enErrNo errNo)
{
    const std::string identityIp = ReadIdentityIp();

    JsonRecord record;
    record.AddString("type", "err_log");
    record.AddString("vm_id", "");
    record.AddString("app_name", zub::CToolUtil::GetApplicationFileName());
    record.AddString("identity_ip", identityIp);
    record.AddInt("error_no", static_cast<int32_t>(errNo));
    record.AddString("app_version", ReadClientVersion());
    record.AddString("logdata", errInfo);
    record.AddString("uuid", GetUuid());

    const ReportSettings settings = LoadReportSettings();
    std::string envelope;
    if (!SealRecord(record, settings.payloadKey, envelope)) {
        return false;
    }
    if (!PostToServer(settings, envelope, kReportPostTimeoutMs)) {
        return false;
    }
    // Reached only after a successful post: a text whose sending failed is not marked.
    SetReportError(errInfo);
    return true;
}

}  // namespace

bool CReportError::SendErrInfo(const std::string& errInfo, _enErrNo errNo)
{
    try {
        if (!IsReportError(errInfo)) {
            REPORT_LOG("do not report repeat error in 1h : %s", errInfo.c_str());
            // A skipped repeat counts as success, so true does not prove that something was sent.
            return true;
        }
        return SendErrorRecord(errInfo, errNo);
    } catch (...) {
        return false;
    }
}
