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
// <application directory>/data/data.<weekday>, 0 being Sunday.
class ZUB_API CLogMessage {
public:
    // Constructed on first use, once even when threads race to it.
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
