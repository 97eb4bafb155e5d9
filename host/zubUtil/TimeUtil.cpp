#include "zubUtil/TimeUtil.h"
#include "internal/LocalTime.h"

#include <pthread.h>
#include <time.h>

#include <mutex>

namespace zub {
namespace {

// Constant-initialised and never torn down: static constructors and
// destructors may still log.
std::mutex g_localTimeMutex;

void LockLocalTimeBeforeFork()
{
    g_localTimeMutex.lock();
}
void UnlockLocalTimeAfterFork()
{
    g_localTimeMutex.unlock();
}

// Registered when the library is loaded, before the logger registers its own
// handlers on first use: prepare handlers run in the reverse order, so the
// forking thread takes the log's mutex before this one, the order in which
// a thread that logs takes them.
const int g_localTimeForkHandlers =
    pthread_atfork(&LockLocalTimeBeforeFork, &UnlockLocalTimeAfterFork, &UnlockLocalTimeAfterFork);

}  // namespace

bool LocalTime(time_t when, struct tm& out)
{
    const std::lock_guard<std::mutex> lock(g_localTimeMutex);
    return localtime_r(&when, &out) != nullptr;
}

CDataTime CTimeUtil::GetCurrentDataTime()
{
    const time_t now = time(nullptr);
    struct tm local {};
    if (now == static_cast<time_t>(-1) || !LocalTime(now, local)) {
        // Only a broken clock gets here; the epoch is a date every caller can handle.
        return CDataTime(1970, 1, 1, 4);
    }
    return CDataTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday);
}

}  // namespace zub
