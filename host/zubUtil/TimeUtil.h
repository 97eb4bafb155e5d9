#pragma once

#include <cstdint>

#include "zubUtil/Export.h"

namespace zub {

// A local date: full year, month 1..12, day 1..31, weekday 0..6 with 0 Sunday.
class ZUB_API CDataTime {
public:
    CDataTime(int32_t year, int32_t month, int32_t dayOfMonth, int32_t dayOfWeek)
        : m_year(year), m_month(month), m_dayOfMonth(dayOfMonth), m_dayOfWeek(dayOfWeek)
    {
    }

    int32_t GetYear() const { return m_year; }
    int32_t GetMonth() const { return m_month; }
    int32_t GetDayOfMonth() const { return m_dayOfMonth; }
    int32_t GetDayOfWeek() const { return m_dayOfWeek; }

private:
    int32_t m_year;
    int32_t m_month;
    int32_t m_dayOfMonth;
    int32_t m_dayOfWeek;
};

class ZUB_API CTimeUtil {
public:
    // Today in the process's time zone (TZ). Numbering as in CDataTime.
    static CDataTime GetCurrentDataTime();
};

}  // namespace zub
