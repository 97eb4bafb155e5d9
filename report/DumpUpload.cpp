#include "DumpUpload.h"

#include "FileReportBuffer.h"
#include "ReportError.h"
#include "ReportLog.h"
#include "ReportSettings.h"
#include "ReportUpload.h"
#include "vexilCommon/Config.h"
#include "zubUtil/FileInfo.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

// 100 MiB, above the 81 MiB that the size check lets through.
constexpr uint64_t kDumpReadLimit = 0x6400000;

bool UploadDump(const std::string& path, std::string appName)
{
    if (!CReportError::IsTodaySend()) {
        // Over the day's quota the dump is not worth keeping.
        (void)zub::CFileUtil::RemoveFile(path);
        return true;
    }
    if (!zub::CFileUtil::IsFile(path)) {
        return false;
    }

    const uint64_t size = zub::CFileUtil::GetFileSize(path);
    REPORT_LOG("begin to send dump, dump size is %u", static_cast<unsigned int>(size));
    if (size > kDumpSizeLimit) {
        REPORT_LOG("dump size is %u, it is too big", static_cast<unsigned int>(size));
        return false;
    }

    std::string content;
    if (!zub::CFileUtil::ReadFullFile(path, content, kDumpReadLimit) || content.empty()) {
        const uint32_t errorCode = zub::CToolUtil::GetLastErrorCode();
        REPORT_LOG("read dump file fail, error code is %u", errorCode);
        return false;
    }

    if (appName.empty()) {
        appName = zub::CToolUtil::GetApplicationFileName();
    }
    const std::string uploadName = appName + GetBuildTag() + "_" + zub::CFileInfo(path).fileName();

    // Read once: the server posted to is the one whose key encrypted the body.
    const ReportSettings settings = LoadReportSettings();
    // The dump is handed over: the buffer builder frees it once compressed.
    FileReportBody body;
    if (!BuildFileReportBuffer(std::move(content), uploadName, settings.payloadKey,
                               kFileReportBodyLimit, body)) {
        return false;
    }
    // A report without the dump's content must not cost the dump.
    if (body.contentLost) {
        return false;
    }
    if (body.size > kFileReportBodyLimit) {
        REPORT_LOG("dump buffer size is %d, it is too big", static_cast<int>(body.size));
        return false;
    }

    const bool uploaded = PostToServer(settings, body.text, kDumpPostTimeoutMs);
    if (uploaded) {
        (void)zub::CFileUtil::RemoveFile(path);
    }
    return uploaded;
}

}  // namespace

std::string GetBuildTag()
{
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr) {
        return {};
    }
    std::string tag;
    std::string scratch;
    if (config->GetBuildUnixTime(scratch)) {
        tag += "_b" + scratch;
    }
    // Emptied so that the commit is not read into a string still holding the build time.
    scratch.clear();
    if (config->GetBuildGitCommit(scratch)) {
        tag += "_g" + scratch;
    }
    return tag;
}

bool CReportError::SendDumpFile(const std::string& path, std::string appName)
{
    try {
        return UploadDump(path, std::move(appName));
    } catch (...) {
        return false;
    }
}
