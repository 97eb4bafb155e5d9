#include "zubUtil/LogMessage.h"
#include "internal/LocalTime.h"
#include "internal/ScopedFd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "zubUtil/TimeUtil.h"
#include "zubUtil/ToolUtil.h"

namespace zub {
namespace {

constexpr mode_t kDataDirMode = 0755;
constexpr mode_t kLogFileMode = 0640;
constexpr size_t kInlineMessage = 512;

// Constant-initialised and never torn down: static constructors and
// destructors of any library may log.
std::mutex g_logMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>,
              "the log mutex must stay usable during static destruction");

// Held across the date check, the truncation and the write, so that two
// processes sharing a file never both start the new day.
class FileLock {
public:
    explicit FileLock(int fd) : m_fd(fd)
    {
        int result;
        do {
            result = flock(m_fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        m_locked = result == 0;
    }
    ~FileLock()
    {
        if (m_locked) {
            flock(m_fd, LOCK_UN);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
    bool m_locked;
};

std::string LevelName(ZubLogLevel level)
{
    switch (level) {
        case ZUB_LOG_DEBUG:
            return "DEBUG";
        case ZUB_LOG_INFO:
            return "INFO";
        case ZUB_LOG_WARNING:
            return "WARNING";
        case ZUB_LOG_ERROR:
            return "ERROR";
    }
    return "LEVEL" + std::to_string(static_cast<int>(level));
}

// Never throws, so that the caller's va_end always runs.
__attribute__((format(printf, 2, 0))) bool FormatMessage(std::string& out, const char* format,
                                                         va_list args) noexcept
{
    char inlineBuffer[kInlineMessage];
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(inlineBuffer, sizeof inlineBuffer, format, copy);
    va_end(copy);
    if (length < 0) {
        return false;
    }
    try {
        if (static_cast<size_t>(length) < sizeof inlineBuffer) {
            out.assign(inlineBuffer, static_cast<size_t>(length));
            return true;
        }
        out.resize(static_cast<size_t>(length) + 1);
    } catch (...) {
        return false;
    }
    va_copy(copy, args);
    const int written = vsnprintf(&out[0], out.size(), format, copy);
    va_end(copy);
    if (written != length) {
        return false;
    }
    out.resize(static_cast<size_t>(length));
    return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm" of now, local time.
std::string Timestamp()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    if (!LocalTime(now.tv_sec, local)) {
        return "0000-00-00 00:00:00.000";
    }
    // Formatted by hand: strftime may consult the time zone, under the C
    // library's lock, again.
    char text[128];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             now.tv_nsec / 1000000);
    return text;
}

bool WrittenOn(time_t when, const CDataTime& day)
{
    struct tm local {};
    if (!LocalTime(when, local)) {
        return false;
    }
    return local.tm_year + 1900 == day.GetYear() && local.tm_mon + 1 == day.GetMonth() &&
           local.tm_mday == day.GetDayOfMonth();
}

int OpenLogFile(const std::string& dataDir, const std::string& path)
{
    // O_NONBLOCK: a FIFO planted in place of the file must not stall the agent.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_CREAT | O_NONBLOCK;
    int fd = open(path.c_str(), kFlags, kLogFileMode);
    if (fd < 0 && errno == ENOENT) {
        if (mkdir(dataDir.c_str(), kDataDirMode) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = open(path.c_str(), kFlags, kLogFileMode);
    }
    return fd;
}

// Appends the line to today's file with one write; a line that cannot be
// written is lost.
void AppendLine(const std::string& line, const CDataTime& today)
{
    std::string dir = CToolUtil::GetApplicationDirPath();
    if (dir.empty()) {
        dir = ".";
    }
    const std::string dataDir = dir + "/data";
    const std::string path = dataDir + "/data." + std::to_string(today.GetDayOfWeek());

    std::lock_guard<std::mutex> lock(g_logMutex);
    const ScopedFd fd(OpenLogFile(dataDir, path));
    if (!fd.valid()) {
        return;
    }
    const FileLock fileLock(fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    // One file serves a weekday: a file of another date is last week's.
    if (st.st_size > 0 && !WrittenOn(st.st_mtime, today) && ftruncate(fd.get(), 0) != 0) {
        return;
    }
    ssize_t written;
    do {
        written = write(fd.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

void LockBeforeFork()
{
    g_logMutex.lock();
}
void UnlockAfterFork()
{
    g_logMutex.unlock();
}

}  // namespace

CLogMessage::CLogMessage()
{
    // A child forked while another thread was logging would otherwise start
    // with the mutex held forever.
    pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
}

CLogMessage::~CLogMessage() = default;

CLogMessage* CLogMessage::GetInstance()
{
    // Placed in static storage and never destroyed: logging stays safe while
    // the process exits.
    alignas(CLogMessage) static unsigned char storage[sizeof(CLogMessage)];
    static CLogMessage* const instance = new (storage) CLogMessage();
    return instance;
}

void CLogMessage::log(ZubLogLevel level, const char* source, int line, const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    try {
        // The date that names the file and decides whether it starts afresh.
        const CDataTime today = CTimeUtil::GetCurrentDataTime();
        std::string message;
        va_list args;
        va_start(args, format);
        const bool formatted = FormatMessage(message, format, args);
        va_end(args);
        if (!formatted) {
            return;
        }
        std::string text = Timestamp();
        text += ' ';
        text += LevelName(level);
        text += ' ';
        text += source != nullptr ? source : "?";
        text += ':';
        text += std::to_string(line);
        text += ' ';
        text += message;
        text += '\n';
        AppendLine(text, today);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace zub
