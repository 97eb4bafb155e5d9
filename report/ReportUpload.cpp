#include "ReportUpload.h"

#include "ReportError.h"
#include "ReportSettings.h"
#include "vexilCommon/HttpClient.h"

std::string ReportServerUrl()
{
    const std::string server = LoadReportSettings().server;
    if (server.empty()) {
        return {};
    }
    return "http://" + server + "/update";
}

bool PostToReportServer(const std::string& body, int timeoutMs)
{
    const std::string url = ReportServerUrl();
    if (url.empty()) {
        return false;
    }
    std::string response;
    return GetHttpInstance()->HttpPost(url, body, response, timeoutMs, 1, 1);
}

bool CReportError::SendPostBufferToUpdate(const std::string& postBuffer)
{
    if (postBuffer.empty()) {
        return false;
    }
    try {
        return PostToReportServer(postBuffer, kReportPostTimeoutMs);
    } catch (...) {
        return false;
    }
}
