#include "zubUtil/TimeUtil.h"

#include <time.h>

namespace zub {

CDataTime CTimeUtil::GetCurrentDataTime()
{
    const time_t now = time(nullptr);
    struct tm local {};
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        // Only a broken clock gets here; the epoch is a date every caller can handle.
        return CDataTime(1970, 1, 1, 4);
    }
    return CDataTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday);
}

}  // namespace zub
