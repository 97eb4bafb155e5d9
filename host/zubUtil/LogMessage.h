#pragma once

#include "zubUtil/Export.h"

namespace zub {

enum ZubLogLevel {
    ZUB_LOG_DEBUG = 1,
    ZUB_LOG_INFO = 2,
    ZUB_LOG_WARNING = 3,
    ZUB_LOG_ERROR = 4,
};

// The agent's log: one line per call, appended to
// <application directory>/data/data.<weekday>, 0 being Sunday (data/ is
// created when missing). A line reads
//   "YYYY-MM-DD HH:MM:SS.mmm LEVEL source:line message", local time;
// the message is written as it is, so newlines inside it are kept and it then
// spans several lines of the file. One file serves each weekday: a file last
// written on another date is emptied before the first line of today. Each
// line goes out with one write(2), so lines of concurrent threads and
// processes never interleave. A line that cannot be written is lost; log
// never throws. An unknown application directory counts as ".".
class ZUB_API CLogMessage {
public:
    // Constructed on first use, once even when threads race to it; never
    // destroyed, so that logging stays safe while the process exits.
    static CLogMessage* GetInstance();

    void log(ZubLogLevel level, const char* source, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    CLogMessage(const CLogMessage&) = delete;
    CLogMessage& operator=(const CLogMessage&) = delete;

private:
    CLogMessage();
    ~CLogMessage();
};

}  // namespace zub
