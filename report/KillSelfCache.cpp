#include "KillSelfCache.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>

#include "KillSelfRecord.h"
#include "PostEnvelope.h"
#include "ReportError.h"
#include "ReportLog.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

constexpr const char* kMonitorAppName = "korvalinmonitor";
constexpr const char* kMonitorCacheName = "MonitorSelfKill.log";
constexpr const char* kOtherCacheName = "QuilloSelfKill.log";

// A cache file is at most this long less one byte: the writer refuses and the
// reader removes anything longer.
constexpr uint64_t kCacheSizeLimit = 0x100000;

// What the replay sends of the agent's log after a cached report got through.
constexpr long kReplayLastLogBytes = 0x3C00;

std::string CachePathIn(const std::string& dir, const char* name)
{
    return (dir.empty() ? std::string("./") : dir + "/") + name;
}

// The directory in which the system looks up the last component of path.
std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string LastComponentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the system finds both directories at one location, links and ".."
// resolved as it resolves them. Where neither can be resolved, the file
// operations will not find the path either, and the textual check stands.
bool SameDirectory(const std::string& given, const std::string& appDir)
{
    struct stat givenStat;
    struct stat appStat;
    const bool givenFound = ::stat(given.c_str(), &givenStat) == 0;
    const bool appFound = ::stat(appDir.c_str(), &appStat) == 0;
    if (!givenFound && !appFound) {
        return true;
    }
    return givenFound && appFound && givenStat.st_dev == appStat.st_dev &&
           givenStat.st_ino == appStat.st_ino;
}

// A link at the cache path is never followed: the target of a symbolic link
// is no cache file, and neither is a file of which the cache path is only one
// name of several (another owner's file, linked in). Either is told with its
// size as lstat(2) gives it.
bool IsLinkAt(const std::string& path, uint64_t& linkSize)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISLNK(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink > 1)) {
        return false;
    }
    linkSize = static_cast<uint64_t>(st.st_size);
    return true;
}

// Why the record must not be written to path, as the error number that a
// write refusing it would give; 0 when nothing stands in the way. The check
// is the library's own, whatever the host's write does: one that writes in
// place would overwrite the target of a link, or every other name of a
// linked file, and block on a FIFO. A directory is left to the write, which
// fails on it.
int RefusalOfWriteTarget(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    if (S_ISREG(st.st_mode)) {
        return st.st_nlink > 1 ? EMLINK : 0;
    }
    return S_ISDIR(st.st_mode) ? 0 : EINVAL;
}

bool CacheKillSelfRecord(const std::string& path, const std::string& killInfo,
                         CReportError::_enKillSelf reason)
{
    if (!IsKillSelfCacheFilePath(path)) {
        REPORT_LOG("cache killself info rejected invalid path:%s", path.c_str());
        return false;
    }
    const KillSelfContext context = GatherKillSelfContext();
    std::string encrypted;
    if (!BuildKillSelfEncryptData(killInfo, reason, context.clientName, context.clientVersion,
                                  context.threadText, encrypted)) {
        REPORT_LOG("build cached killself encrypt data fail, file=%s", path.c_str());
        return false;
    }
    if (encrypted.size() >= kCacheSizeLimit) {
        REPORT_LOG("cached killself encrypt data too large, file=%s size=%llu", path.c_str(),
                   static_cast<unsigned long long>(encrypted.size()));
        return false;
    }
    // Looked at last, just before the write, to leave the least time for a
    // link to appear in between.
    const int refusal = RefusalOfWriteTarget(path);
    if (refusal != 0) {
        REPORT_LOG("write cached killself info fail, file=%s err=%u", path.c_str(),
                   static_cast<unsigned int>(refusal));
        return false;
    }
    if (!zub::CFileUtil::WriteNewFile(path, encrypted, true)) {
        const uint32_t error = zub::CToolUtil::GetLastErrorCode();
        REPORT_LOG("write cached killself info fail, file=%s err=%u", path.c_str(),
                   static_cast<unsigned int>(error));
        return false;
    }
    REPORT_LOG("write cached killself info success, file=%s size=%u", path.c_str(),
               static_cast<unsigned int>(encrypted.size()));
    return true;
}

bool ReportCachedKillSelfRecord(const std::string& path)
{
    if (!IsKillSelfCacheFilePath(path)) {
        REPORT_LOG("report cached killself info rejected invalid path:%s", path.c_str());
        return false;
    }
    uint64_t linkSize = 0;
    if (IsLinkAt(path, linkSize)) {
        REPORT_LOG("cached killself file invalid, remove it, file=%s size=%llu", path.c_str(),
                   static_cast<unsigned long long>(linkSize));
        (void)zub::CFileUtil::RemoveFile(path);
        return false;
    }
    if (!zub::CFileUtil::IsFile(path)) {
        return true;
    }
    const uint64_t size = zub::CFileUtil::GetFileSize(path);
    if (size == zub::CFileUtil::kNoSize) {
        REPORT_LOG("cached killself file size stat failed, remove it, file=%s", path.c_str());
        (void)zub::CFileUtil::RemoveFile(path);
        return false;
    }
    if (size == 0 || size >= kCacheSizeLimit) {
        REPORT_LOG("cached killself file invalid, remove it, file=%s size=%llu", path.c_str(),
                   static_cast<unsigned long long>(size));
        (void)zub::CFileUtil::RemoveFile(path);
        return false;
    }
    std::string content;
    if (!zub::CFileUtil::ReadFullFile(path, content, size) || content.empty()) {
        const uint32_t error = zub::CToolUtil::GetLastErrorCode();
        REPORT_LOG("read cached killself file fail, file=%s err=%u", path.c_str(),
                   static_cast<unsigned int>(error));
        (void)zub::CFileUtil::RemoveFile(path);
        return false;
    }
    std::string envelope;
    if (!BuildPostEnvelope(content, envelope)) {
        REPORT_LOG("build cached killself post buffer fail, remove file=%s size=%llu", path.c_str(),
                   static_cast<unsigned long long>(content.size()));
        (void)zub::CFileUtil::RemoveFile(path);
        return false;
    }
    if (!CReportError::SendPostBufferToUpdate(envelope)) {
        REPORT_LOG("report cached killself info fail, keep file=%s", path.c_str());
        return false;
    }
    // Removed before anything else can fail, so that a report that got
    // through is never sent twice.
    (void)zub::CFileUtil::RemoveFile(path);
    (void)CReportError::SendLastLog(kReplayLastLogBytes);
    REPORT_LOG("report cached killself info success, remove file=%s", path.c_str());
    return true;
}

}  // namespace

std::string GetNormalizedPath(const std::string& path)
{
    std::string normalized = zub::CToolUtil::GetAbsolutePath(path);
    zub::CToolUtil::NormalizePath(normalized);
    return normalized;
}

bool IsKillSelfCacheFilePath(const std::string& path)
{
    // The file operations see a path only up to a NUL byte, while the
    // comparison below sees all of it: "/etc/x\0/../<dir>/MonitorSelfKill.log"
    // would pass it and name /etc/x.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    const std::string dir = zub::CToolUtil::GetApplicationDirPath();
    const std::string monitorPath = CachePathIn(dir, kMonitorCacheName);
    const std::string otherPath = CachePathIn(dir, kOtherCacheName);
    const std::string normalized = GetNormalizedPath(path);
    // An empty form (no memory for the absolute path) names no file at all.
    if (normalized.empty()) {
        return false;
    }
    const char* name = nullptr;
    if (normalized == GetNormalizedPath(monitorPath)) {
        name = kMonitorCacheName;
    } else if (normalized == GetNormalizedPath(otherPath)) {
        name = kOtherCacheName;
    } else {
        return false;
    }
    // The text names a cache file; the system must find the same one. The
    // last component is the file itself ("<dir>/MonitorSelfKill.log/." is
    // no way to it), and the directory before it, with its links and ".."
    // resolved, is the application directory: "<dir>/link/../" is wherever
    // the link leads.
    if (LastComponentOf(path) != name) {
        return false;
    }
    return SameDirectory(DirectoryOf(path), dir.empty() ? std::string(".") : dir);
}

std::string CReportError::GetKillSelfCacheFilePath(const std::string& appName)
{
    try {
        const char* name = appName == kMonitorAppName ? kMonitorCacheName : kOtherCacheName;
        return CachePathIn(zub::CToolUtil::GetApplicationDirPath(), name);
    } catch (...) {
        return {};
    }
}

bool CReportError::CacheKillSelfInfo(const std::string& path, const std::string& killInfo,
                                     _enKillSelf reason)
{
    try {
        return CacheKillSelfRecord(path, killInfo, reason);
    } catch (...) {
        return false;
    }
}

bool CReportError::ReportCachedKillSelfInfo(const std::string& path)
{
    try {
        return ReportCachedKillSelfRecord(path);
    } catch (...) {
        return false;
    }
}
