#include "MemInfoReport.h"

#include <cstdint>

#include "FileReportBuffer.h"
#include "ReportError.h"
#include "ReportSettings.h"
#include "ReportUpload.h"
#include "zubUtil/FileInfo.h"
#include "zubUtil/FileUtil.h"
#include "zubUtil/ProcessUtil.h"
#include "zubUtil/StringUtil.h"

namespace {

constexpr uint32_t kMapLineLimit = 0x20000;
constexpr const char* kNoAccessMark = "---p";
constexpr const char* kNscdHostsPath = "/var/db/nscd/hosts";

bool StartsWithHexDigit(const std::string& line)
{
    if (line.empty()) {
        return false;
    }
    const char c = line.front();
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void FilterMemoryMap(const std::vector<std::string>& lines, std::string& text, bool& nscdHostsSeen)
{
    bool skipping = false;
    for (const std::string& line : lines) {
        // Tested before the skipping state: such a line starts with a hex digit itself and would
        // otherwise end the skipping.
        if (line.find(kNoAccessMark) != std::string::npos) {
            skipping = true;
            continue;
        }
        if (skipping) {
            if (!StartsWithHexDigit(line)) {
                continue;
            }
            skipping = false;
        }
        // The limit is the capacity, so the caller must reserve room first. The 1 stands for the
        // newline: with a capacity of 196608 and 196600 bytes used, a line of 7 still fits and one
        // of 8 ends the filter.
        if (text.size() + line.size() + 1 > text.capacity()) {
            return;
        }
        if (line.find(kNscdHostsPath) != std::string::npos) {
            nscdHostsSeen = true;
        }
        text += line;
        text += '\n';
    }
}

void SendMemoryMapFile(const std::string& path, bool& nscdHostsSeen)
{
    if (!zub::CFileUtil::IsFile(path)) {
        return;
    }
    std::vector<std::string> lines;
    if (!zub::CFileUtil::ReadFileLineToList(path, lines, kMapLineLimit) || lines.empty()) {
        return;
    }

    std::string text;
    text.reserve(kMemoryMapRoom);
    FilterMemoryMap(lines, text, nscdHostsSeen);
    std::vector<std::string>().swap(lines);
    if (text.empty()) {
        return;
    }

    if (IMemWatch* watcher = CReportError::m_pMemWatch) {
        std::string watchText;
        (void)watcher->CollectMemInfo(watchText);
        text += watchText;
    }

    // Read once: the server posted to is the one whose key encrypted the body.
    const ReportSettings settings = LoadReportSettings();
    FileReportBody body;
    if (!BuildFileReportBuffer(std::move(text), zub::CFileInfo(path).fileName(),
                               settings.payloadKey, kFileReportBodyLimit, body) ||
        body.size > kFileReportBodyLimit) {
        return;
    }
    (void)PostToServer(settings, body.text, kReportPostTimeoutMs);
}

void CReportError::SendMemInfo(bool& nscdHostsSeen)
{
    try {
        const int32_t pid = zub::GetProcessUtil()->GetCurrentPid();
        // Cleared before the quota is asked, so a refused report leaves false and not the caller's
        // old value.
        nscdHostsSeen = false;
        if (!IsTodaySend()) {
            return;
        }
        const std::string path =
            "/proc/" + zub::CStringUtil::IntToString(pid, nullptr, 10) + "/smaps";
        SendMemoryMapFile(path, nscdHostsSeen);
    } catch (...) {
        return;
    }
}
