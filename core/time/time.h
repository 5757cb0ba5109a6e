#pragma once

#include <cstdint>

#include "core/time/timestamp.h"

namespace kel {
namespace util {

class UtcTimestamp;
class LocalTimestamp;

// Calendar fields of a time stamp: year 1970 to 3000, month 1 to 12, day 1 to
// 31, hour, minute, second, and the milli-, micro- and nanosecond within.
// Built from fields (ranges asserted) or split from a stamp as UTC. A plain
// value; the conversions are reentrant.
class Time {
public:
    Time() noexcept = default;
    Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
         int millisecond = 0, int microsecond = 0, int nanosecond = 0);
    explicit Time(const Timestamp& timestamp);

    int year() const noexcept { return m_year; }
    int month() const noexcept { return m_month; }
    int day() const noexcept { return m_day; }
    int hour() const noexcept { return m_hour; }
    int minute() const noexcept { return m_minute; }
    int second() const noexcept { return m_second; }
    int millisecond() const noexcept { return m_millisecond; }
    int microsecond() const noexcept { return m_microsecond; }
    int nanosecond() const noexcept { return m_nanosecond; }

    // The fields read as UTC (timegm) or as local time (mktime).
    UtcTimestamp utcstamp() const;
    LocalTimestamp localstamp() const;

    void swap(Time& other) noexcept;

    friend bool operator==(const Time& a, const Time& b) { return a.compare(b) == 0; }
    friend bool operator!=(const Time& a, const Time& b) { return a.compare(b) != 0; }
    friend bool operator<(const Time& a, const Time& b) { return a.compare(b) < 0; }
    friend bool operator>(const Time& a, const Time& b) { return a.compare(b) > 0; }
    friend bool operator<=(const Time& a, const Time& b) { return a.compare(b) <= 0; }
    friend bool operator>=(const Time& a, const Time& b) { return a.compare(b) >= 0; }

protected:
    enum class Zone { kUtc, kLocal };
    // Splits a stamp with gmtime_r or localtime_r; `error` names the failure.
    void split(const Timestamp& timestamp, Zone zone, const char* what);
    int compare(const Time& other) const noexcept;

    int m_year = 1970;
    int m_month = 1;
    int m_day = 1;
    int m_hour = 0;
    int m_minute = 0;
    int m_second = 0;
    int m_millisecond = 0;
    int m_microsecond = 0;
    int m_nanosecond = 0;
};

inline void swap(Time& a, Time& b) noexcept { a.swap(b); }

class LocalTime;

// Calendar fields split as UTC.
class UtcTime : public Time {
public:
    UtcTime() noexcept = default;
    using Time::Time;
    explicit UtcTime(const Timestamp& timestamp);
    explicit UtcTime(const LocalTime& t);
};

// Calendar fields split as local time.
class LocalTime : public Time {
public:
    LocalTime() noexcept = default;
    using Time::Time;
    explicit LocalTime(const Timestamp& timestamp);
    explicit LocalTime(const UtcTime& t);
};

}  // namespace util
}  // namespace kel
