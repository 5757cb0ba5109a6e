/*
 * Converts between calendar fields and nanosecond stamps. split turns a stamp into fields with
 * gmtime_r or localtime_r, and utcstamp and localstamp rebuild a stamp from the fields with timegm
 * or mktime, adding the sub-second fields back. The UtcTime and LocalTime cross constructors chain
 * the two: they read a LocalTime's fields as local time and split the result as UTC, or the
 * reverse. compare orders Time values field by field.
 */
#include "core/time/time.h"

#include <time.h>

#include <cassert>
#include <string>
#include <utility>

#include "core/exception/exception.h"

namespace kel {
namespace util {

// The asserts apply only when NDEBUG is not defined; the values are then stored as given.
Time::Time(int year, int month, int day, int hour, int minute, int second, int millisecond,
           int microsecond, int nanosecond) {
    assert((year >= 1970) && (year <= 3000) && "Year value is limited in range from 1970 to 3000!");
    assert((month >= 1) && (month <= 12) && "Month value is limited in range from 1 to 12!");
    assert((day >= 1) && (day <= 31) && "Day value is limited in range from 1 to 31!");
    assert((hour >= 0) && (hour <= 23) && "Hour value is limited in range from 0 to 23!");
    assert((minute >= 0) && (minute <= 59) && "Minute value is limited in range from 0 to 59!");
    assert((second >= 0) && (second <= 59) && "Second value is limited in range from 0 to 59!");
    assert((millisecond >= 0) && (millisecond <= 999) &&
           "Millisecond value is limited in range from 0 to 999!");
    assert((microsecond >= 0) && (microsecond <= 999) &&
           "Microsecond value is limited in range from 0 to 999!");
    assert((nanosecond >= 0) && (nanosecond <= 999) &&
           "Nanosecond value is limited in range from 0 to 999!");
    m_year = year;
    m_month = month;
    m_day = day;
    m_hour = hour;
    m_minute = minute;
    m_second = second;
    m_millisecond = millisecond;
    m_microsecond = microsecond;
    m_nanosecond = nanosecond;
}

Time::Time(const Timestamp& timestamp) { split(timestamp, Zone::kUtc, "date & time structure!"); }

UtcTime::UtcTime(const Timestamp& timestamp) {
    split(timestamp, Zone::kUtc, "UTC date & time structure!");
}

UtcTime::UtcTime(const LocalTime& t) : UtcTime(static_cast<const Timestamp&>(t.localstamp())) {}

LocalTime::LocalTime(const Timestamp& timestamp) {
    split(timestamp, Zone::kLocal, "local date & time structure!");
}

LocalTime::LocalTime(const UtcTime& t) : LocalTime(static_cast<const Timestamp&>(t.utcstamp())) {}

// Example: stamp 90061002003004 gives 90061 seconds, which gmtime_r splits into 1970-01-02
// 01:01:01, then millisecond 2, microsecond 3 and nanosecond 4 from the remaining digits. Both
// library calls return the address of result on success and null on failure, so any other pointer
// throws.
void Time::split(const Timestamp& timestamp, Zone zone, const char* what) {
    const uint64_t stamp = timestamp.total();
    const time_t seconds = static_cast<time_t>(stamp / 1000000000ULL);
    struct tm result;
    struct tm* converted =
        zone == Zone::kUtc ? ::gmtime_r(&seconds, &result) : ::localtime_r(&seconds, &result);
    if (converted != &result)
        KEL_THROW(SystemException("Cannot convert the given timestamp (" + std::to_string(stamp) +
                                      ") to " + what,
                                  SystemError::get_last()));
    m_year = result.tm_year + 1900;
    m_month = result.tm_mon + 1;
    m_day = result.tm_mday;
    m_hour = result.tm_hour;
    m_minute = result.tm_min;
    // tm_sec can be 60 during a leap second; the modulo folds it to 0, so the field stays within
    // the asserted 0 to 59.
    m_second = result.tm_sec % 60;
    m_millisecond = static_cast<int>((stamp / 1000000) % 1000);
    m_microsecond = static_cast<int>((stamp / 1000) % 1000);
    m_nanosecond = static_cast<int>(stamp % 1000);
}

namespace {

// Builds the struct tm that timegm and mktime read: tm_year counts from 1900 and tm_mon from 0, so
// 2024-03-05 becomes 124 and 2. tm_isdst -1 lets mktime decide whether daylight saving applies;
// the other fields stay zero.
struct tm broken_down(int year, int month, int day, int hour, int minute, int second) {
    struct tm result = {};
    result.tm_year = year - 1900;
    result.tm_mon = month - 1;
    result.tm_mday = day;
    result.tm_hour = hour;
    result.tm_min = minute;
    result.tm_sec = second;
    result.tm_isdst = -1;
    return result;
}

}  // namespace

// timegm reads the fields as UTC and returns -1 on failure. The fields from the split example give
// back 90061 * 10^9 + 2 * 10^6 + 3 * 10^3 + 4 = 90061002003004.
UtcTimestamp Time::utcstamp() const {
    struct tm fields = broken_down(m_year, m_month, m_day, m_hour, m_minute, m_second);
    time_t seconds = ::timegm(&fields);
    if (seconds == static_cast<time_t>(-1))
        KEL_THROW(SystemException("Cannot convert date & time to UTC timestamp!", SystemError::get_last()));
    return UtcTimestamp(static_cast<uint64_t>(seconds) * 1000000000ULL + m_millisecond * 1000000ULL +
                        m_microsecond * 1000ULL + static_cast<uint64_t>(m_nanosecond));
}

// The same sum as utcstamp, but mktime reads the fields in the process's local zone, so the
// seconds are those of the instant whose local wall clock shows these fields.
LocalTimestamp Time::localstamp() const {
    struct tm fields = broken_down(m_year, m_month, m_day, m_hour, m_minute, m_second);
    time_t seconds = ::mktime(&fields);
    if (seconds == static_cast<time_t>(-1))
        KEL_THROW(SystemException("Cannot convert date & time to local timestamp!", SystemError::get_last()));
    return LocalTimestamp(static_cast<uint64_t>(seconds) * 1000000000ULL + m_millisecond * 1000000ULL +
                          m_microsecond * 1000ULL + static_cast<uint64_t>(m_nanosecond));
}

void Time::swap(Time& other) noexcept {
    std::swap(m_year, other.m_year);
    std::swap(m_month, other.m_month);
    std::swap(m_day, other.m_day);
    std::swap(m_hour, other.m_hour);
    std::swap(m_minute, other.m_minute);
    std::swap(m_second, other.m_second);
    std::swap(m_millisecond, other.m_millisecond);
    std::swap(m_microsecond, other.m_microsecond);
    std::swap(m_nanosecond, other.m_nanosecond);
}

// Orders field by field from year down to nanosecond, and the first differing field decides:
// 2024-03-01 against 2024-02-29 returns 1 at the month. The zone is not compared, so a UtcTime and
// a LocalTime of one instant are equal only where the zone offset is zero.
int Time::compare(const Time& other) const noexcept {
    const int a[9] = {m_year, m_month, m_day, m_hour, m_minute, m_second, m_millisecond, m_microsecond, m_nanosecond};
    const int b[9] = {other.m_year,   other.m_month,       other.m_day,
                      other.m_hour,   other.m_minute,      other.m_second,
                      other.m_millisecond, other.m_microsecond, other.m_nanosecond};
    for (int i = 0; i < 9; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace util
}  // namespace kel
