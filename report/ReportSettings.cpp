#include "ReportSettings.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "SettingsFile.h"
#include "zubUtil/ToolUtil.h"

namespace {

// Identifies one version of the file, so that an unchanged file is not parsed
// again for every report.
struct FileStamp {
    // Part of the stamp because the environment variable may name another file between two calls.
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // No real file has this size, so the initial stamp matches nothing and the first load parses.
    off_t size = -1;
    struct timespec modified = {0, 0};
    // The change time also moves when a file is rewritten and its modification time is set back.
    struct timespec changed = {0, 0};

    bool operator==(const FileStamp& other) const
    {
        return path == other.path && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

bool StampOf(const std::string& path, FileStamp& stamp)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    stamp.path = path;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return true;
}

ReportSettings FromValues(const settings::Values& values)
{
    ReportSettings result;
    const auto server = values.find("server");
    // Each value is judged alone: an unusable server stays empty while a good key is still taken.
    if (server != values.end() && IsValidServer(server->second)) {
        result.server = server->second;
    }
    const auto key = values.find("payload_key");
    if (key != values.end() && settings::IsValidPayloadKey(key->second)) {
        result.payloadKey = key->second;
    }
    return result;
}

// Guards the stamp and the settings together, as they are only valid as a pair.
std::mutex g_cacheMutex;
FileStamp g_cachedStamp;
ReportSettings g_cachedSettings;

// The forking thread holds the cache's mutex across fork(), so that a child
// finds it free and the cached settings whole, whatever another thread was
// doing. The mutex is the library's own, a plain one that the thread that
// took it releases on either side.
void LockCacheBeforeFork()
{
    g_cacheMutex.lock();
}
void UnlockCacheAfterFork()
{
    g_cacheMutex.unlock();
}
const int g_cacheForkHandlers =
    pthread_atfork(&LockCacheBeforeFork, &UnlockCacheAfterFork, &UnlockCacheAfterFork);

}  // namespace

std::string ReportSettingsPath()
{
    const char* overridePath = ::getenv("VEXIL_REPORT_CONF");
    // A variable set to empty text counts as not set.
    if (overridePath != nullptr && *overridePath != '\0') {
        return overridePath;
    }
    return zub::CToolUtil::GetApplicationDirPath() + "/conf/report.conf";
}

bool IsValidServer(const std::string& server)
{
    return settings::IsValidServer(server);
}

ReportSettings LoadReportSettings()
{
    const std::string path = ReportSettingsPath();
    FileStamp stamp;
    // Stamped before parsing: if the file changes in between, the older stamp is stored and the
    // next call parses again.
    if (!StampOf(path, stamp)) {
        return {};
    }

    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (stamp == g_cachedStamp) {
        return g_cachedSettings;
    }
    settings::Values values;
    // The cache keeps its earlier pair, so the next call tries the file again.
    if (!settings::Load(path, values)) {
        return {};
    }
    // The settings go first: if building them throws, the old stamp remains and the new file is
    // not taken for loaded.
    g_cachedSettings = FromValues(values);
    g_cachedStamp = stamp;
    return g_cachedSettings;
}
