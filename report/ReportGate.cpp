#include <ctime>
#include <string>

#include "ReportError.h"
#include "zubUtil/MutexUtil.h"

namespace {

// Constructed in this order when the library is loaded, destroyed in reverse.
std::string g_gateText;
zub::CMutexUtil g_gateMutex;
int64_t g_gateTime = 0;

constexpr int64_t kRepeatWindowSeconds = 3600;

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

void SetReportError(const std::string& text)
{
    const int64_t now = Now();
    try {
        zub::CMutexLockUtil lock(&g_gateMutex);
        g_gateText = text;
        g_gateTime = now;
    } catch (...) {
        // Out of memory: the gate keeps its earlier entry.
    }
}

bool IsReportError(const std::string& text)
{
    const int64_t now = Now();
    zub::CMutexLockUtil lock(&g_gateMutex);
    if (text != g_gateText) {
        return true;
    }
    return now - g_gateTime > kRepeatWindowSeconds;
}
