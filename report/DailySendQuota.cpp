/*
 * Keeps the day's upload count in a file named after the date, under sdate/ in the application
 * directory. Each call takes a grant rather than just asking, so it belongs once before each
 * upload. The file is read, compared with the cap and rewritten with the next number.
 */
#include <cstdint>
#include <string>

#include "ReportError.h"
#include "zubUtil/DirCom.h"
#include "zubUtil/DirUtil.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/StringUtil.h"
#include "zubUtil/TimeUtil.h"

namespace {

constexpr int32_t kLastGrantedCount = 23;
constexpr uint64_t kCounterReadLimit = 0x6400000;

std::string Decimal(int64_t value)
{
    return zub::CStringUtil::IntToString(value, nullptr, 10);
}

// Grants 24 file uploads a calendar day. A file-system failure never refuses:
// losing the count only makes the cap looser.
bool TakeDailyGrant()
{
    const zub::CDataTime now = zub::CTimeUtil::GetCurrentDataTime();

    const std::string directory =
        zub::CDirCom(zub::CDirCom::currentAppPath()).absolutePath() + "/sdate/";
    if (!zub::CDirUtil::IsDir(directory)) {
        (void)zub::CDirUtil::MakeDirPath(directory);
    }

    const std::string counter =
        directory + Decimal(now.GetYear()) + Decimal(now.GetMonth()) + Decimal(now.GetDayOfMonth());
    // The clearing must come before the write, or it would delete the new counter too.
    if (!zub::CFileUtil::IsFile(counter)) {
        // The day's first grant: earlier days' counters go.
        (void)zub::CDirUtil::RemoveAllDirFile(directory);
        (void)zub::CFileUtil::WriteNewFile(counter, "1", false);
        return true;
    }

    std::string content;
    (void)zub::CFileUtil::ReadFullFile(counter, content, kCounterReadLimit);
    if (content.empty()) {
        return true;
    }
    const int32_t count = zub::CStringUtil::StringToInt(content, nullptr, 10);
    // The first grant stores 1 and the 24th finds 23 and stores 24; the 25th finds 24 and is
    // refused.
    if (count > kLastGrantedCount) {
        return false;
    }
    (void)zub::CFileUtil::WriteNewFile(counter, Decimal(static_cast<int64_t>(count) + 1), false);
    return true;
}

}  // namespace

bool CReportError::IsTodaySend()
{
    try {
        return TakeDailyGrant();
    } catch (...) {
        // An exception also counts as a grant, in line with the file-system failures above.
        return true;
    }
}
