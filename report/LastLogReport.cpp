/*
 * Posts the end of the current weekday's log file as an error report. SendLastLog picks the file,
 * takes its tail through ReadFileFromTail and passes it on as Base64 under ERRNO_LAST_LOG. Any
 * failure on the way shows up as empty text or false, not as an exception.
 */
#include <cstdint>
#include <limits>

#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/FileCom.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/StringUtil.h"
#include "zubUtil/TimeUtil.h"
#include "zubUtil/ToolUtil.h"

namespace {

// The file read takes a 32-bit count and the newline position is a signed
// 32-bit number: beyond this, n cannot be honoured.
constexpr long kMaxTailBytes = std::numeric_limits<int32_t>::max();

std::string ReadTail(const std::string& path, long n)
{
    if (n < 1 || n > kMaxTailBytes) {
        return {};
    }
    if (!zub::CFileUtil::IsFile(path)) {
        return {};
    }
    zub::CFileCom file(path);
    if (!file.open(zub::FILECOM_OPEN_READ)) {
        return {};
    }
    if (!file.seek(-static_cast<int64_t>(n), zub::FILECOM_SEEK_END)) {
        return {};
    }
    std::string tail(static_cast<size_t>(n), '\0');
    uint32_t bytesRead = 0;
    if (!file.read(&tail[0], static_cast<uint32_t>(n), &bytesRead)) {
        return {};
    }
    // A read may deliver fewer bytes than asked for; without the cut the zero bytes of the
    // prefilled string would stay in the text.
    if (bytesRead < tail.size()) {
        tail.resize(bytesRead);
    }
    // The tail can begin in the middle of a line, so everything through the first newline goes:
    // "ror\nnext\n" becomes "next\n". Text without a newline is kept whole.
    const size_t newline = tail.find('\n');
    if (newline != std::string::npos) {
        tail.erase(0, newline + 1);
    }
    return tail;
}

}  // namespace

std::string CReportError::ReadFileFromTail(const std::string& path, long n)
{
    try {
        return ReadTail(path, n);
    } catch (...) {
        return {};
    }
}

bool CReportError::SendLastLog(long n)
{
    try {
        const int32_t weekday = zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek();
        const std::string path = zub::CToolUtil::GetApplicationDirPath() + "/data/data." +
                                 zub::CStringUtil::IntToString(weekday, nullptr, 10);
        if (!zub::CFileUtil::IsFile(path)) {
            return false;
        }
        const std::string tail = ReadFileFromTail(path, n);
        // Also the case when the only newline was the tail's last byte.
        if (tail.empty()) {
            return false;
        }
        return SendErrInfo(zub::CAlgorithmUtil::toBase64(tail), ERRNO_LAST_LOG);
    } catch (...) {
        return false;
    }
}
