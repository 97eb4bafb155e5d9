/*
 * Posts report bodies to the configured server. The URL is derived from the settings on each call,
 * and an empty server gives an empty URL, which stops the post before the HTTP client is used.
 */
#include "ReportUpload.h"

#include "ReportError.h"
#include "ReportSettings.h"
#include "vexilCommon/HttpClient.h"

namespace {

std::string UrlOf(const ReportSettings& settings)
{
    if (settings.server.empty()) {
        return {};
    }
    return "http://" + settings.server + "/update";
}

}  // namespace

std::string ReportServerUrl()
{
    return UrlOf(LoadReportSettings());
}

bool PostToReportServer(const std::string& body, int timeoutMs)
{
    return PostToServer(LoadReportSettings(), body, timeoutMs);
}

bool PostToServer(const ReportSettings& settings, const std::string& body, int timeoutMs)
{
    const std::string url = UrlOf(settings);
    if (url.empty()) {
        return false;
    }
    // The client needs a place for the answer; its text is not looked at.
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
