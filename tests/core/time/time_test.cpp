/*
 * Tests Timestamp, a nanosecond count since 1970 taken from the system clocks, and Time, which
 * splits such a count into calendar fields from year down to nanosecond and joins them back. Local
 * conversions follow the TZ variable, so tests that need a fixed zone set it through ZoneGuard.
 * The last test checks the helpers that replace a platform tick ratio with a simpler one when the
 * original cannot express ten years of nanoseconds in 64 bits.
 */
#include "core/time/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <thread>

#include "core/time/time.h"

using kel::util::LocalTime;
using kel::util::LocalTimestamp;
using kel::util::Time;
using kel::util::Timestamp;
using kel::util::UtcTime;
using kel::util::UtcTimestamp;

namespace {

// Checks all nine fields, so a wrong carry between them, such as nanoseconds into microseconds,
// shows up by field name.
void expect_fields(const Time& t, int y, int mo, int d, int h, int mi, int s, int ms, int us, int ns) {
    EXPECT_EQ(t.year(), y);
    EXPECT_EQ(t.month(), mo);
    EXPECT_EQ(t.day(), d);
    EXPECT_EQ(t.hour(), h);
    EXPECT_EQ(t.minute(), mi);
    EXPECT_EQ(t.second(), s);
    EXPECT_EQ(t.millisecond(), ms);
    EXPECT_EQ(t.microsecond(), us);
    EXPECT_EQ(t.nanosecond(), ns);
}

// Runs the body with TZ set to the given zone and restores the old one.
class ZoneGuard {
public:
    // Remembers whether TZ was set at all, so the destructor can unset it instead of leaving an
    // empty value. tzset after each change makes the C library reload the zone rules.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

}  // namespace

TEST(TimestampTest, ClocksAgreeWithTheSystem) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds scaled to nanoseconds plus the fraction, the unit Timestamp::utc returns. It
    // is read first, so utc must not be smaller.
    uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
    uint64_t utc = Timestamp::utc();
    EXPECT_GE(utc, before);
    // Five seconds of slack for a slow or preempted run.
    EXPECT_LT(utc - before, 5000000000ULL);

    uint64_t a = Timestamp::nano();
    uint64_t b = Timestamp::nano();
    EXPECT_LE(a, b);
    EXPECT_NE(Timestamp::rdts(), 0u);
}

TEST(TimestampTest, LocalAddsTheZoneOffset) {
    // With TZ 'UTC-3', local time is three hours (10800e9 ns) ahead of UTC; the five-second
    // tolerance covers the gap between the two reads.
    ZoneGuard zone("UTC-3");  // POSIX sign: three hours east of UTC
    uint64_t utc = Timestamp::utc();
    uint64_t local = Timestamp::local();
    int64_t offset = static_cast<int64_t>(local - utc);
    EXPECT_NEAR(static_cast<double>(offset), 3 * 3600e9, 5e9);
}

TEST(TimestampTest, StampsMeasureElapsedTime) {
    UtcTimestamp utc;
    utc.reset_now();
    LocalTimestamp local;
    // A LocalTimestamp that defaults to now is local time, and fifteen hours below UTC is looser
    // than any zone west of UTC.
    EXPECT_GE(local.total(), Timestamp::utc() - 15 * 3600 * 1000000000ULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(utc.elapsed_nano(), 2000000u);
    EXPECT_GE(local.elapsed_nano(), 2000000u);
    EXPECT_LT(local.elapsed_nano(), 60000000000ULL);
    Timestamp& base = local;
    EXPECT_LT(base.elapsed_nano(), 60000000000ULL);  // virtual: local clock

    Timestamp x(5), y(7);
    swap(x, y);
    EXPECT_EQ(x.total(), 7u);
    EXPECT_EQ(y.total(), 5u);
    // Subtraction yields a Timestamp, so 7 - 5 gives total() 2.
    EXPECT_EQ((x - y).total(), 2u);
    EXPECT_TRUE(y < x);
    // 1500000000 s, 250 ms and 750 ns; each accessor truncates to its unit, so microseconds drops
    // the 750 ns.
    Timestamp big(1500000000250000750ULL);
    EXPECT_EQ(big.seconds(), 1500000000u);
    EXPECT_EQ(big.milliseconds(), 1500000000250u);
    EXPECT_EQ(big.microseconds(), 1500000000250000u);
}

TEST(TimeTest, SplitsStampsAsUtc) {
    expect_fields(UtcTime(Timestamp(0)), 1970, 1, 1, 0, 0, 0, 0, 0, 0);
    // This stamp is 2017-07-14 02:40:00 UTC, and its 250000750 ns fraction splits into 250 ms, 0
    // us and 750 ns.
    expect_fields(UtcTime(Timestamp(1500000000250000750ULL)), 2017, 7, 14, 2, 40, 0, 250, 0, 750);
    expect_fields(Time(Timestamp(1500000000250000750ULL)), 2017, 7, 14, 2, 40, 0, 250, 0, 750);
    // 123456789 ns shows each three-digit group landing in its own field.
    expect_fields(Time(Timestamp(1500000000123456789ULL)), 2017, 7, 14, 2, 40, 0, 123, 456, 789);
    // A default Time is the epoch.
    expect_fields(Time(), 1970, 1, 1, 0, 0, 0, 0, 0, 0);
}

TEST(TimeTest, JoinsFieldsBackIntoStamps) {
    // Joining the fields of the stamp above gives the exact same count back.
    EXPECT_EQ(Time(2017, 7, 14, 2, 40, 0, 250, 0, 750).utcstamp().total(), 1500000000250000750ULL);
    // The day is not checked against the month; timegm normalises it.
    UtcTimestamp overflow = Time(2024, 2, 31, 0, 0, 0, 0, 0, 0).utcstamp();
    // 2024 is a leap year, so February 31 is two days past February 29 and comes out as March 2.
    expect_fields(UtcTime(overflow), 2024, 3, 2, 0, 0, 0, 0, 0, 0);
}

TEST(TimeTest, LocalConversionsUseTheZone) {
    ZoneGuard zone("UTC-3");
    // Three hours east turns 02:40 UTC into 05:40 local time on the same day.
    expect_fields(LocalTime(Timestamp(1500000000250000750ULL)), 2017, 7, 14, 5, 40, 0, 250, 0, 750);
    Time local_fields(2017, 7, 14, 5, 40, 0, 250, 0, 750);
    // Joining local fields subtracts the zone offset again and gives the original UTC stamp.
    EXPECT_EQ(local_fields.localstamp().total(), 1500000000250000750ULL);

    UtcTime utc(Timestamp(1500000000250000750ULL));
    // Converting UtcTime to LocalTime and back shifts the hour by the offset both ways without
    // touching the other fields.
    LocalTime local(utc);
    expect_fields(local, 2017, 7, 14, 5, 40, 0, 250, 0, 750);
    expect_fields(UtcTime(local), 2017, 7, 14, 2, 40, 0, 250, 0, 750);
}

TEST(TimeTest, ComparesFieldsInOrder) {
    Time a(2020, 1, 1, 0, 0, 0, 0, 0, 1);
    Time b(2020, 1, 1, 0, 0, 0, 0, 0, 2);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    // Fields compare from year down to nanosecond, so the last nanosecond of 2019 sorts before the
    // start of 2020 even though its lower fields are larger.
    EXPECT_TRUE(Time(2019, 12, 31, 23, 59, 59, 999, 999, 999) < Time(2020, 1, 1));
    swap(a, b);
    EXPECT_EQ(a.nanosecond(), 2);
    EXPECT_EQ(b.nanosecond(), 1);
}

TEST(TimeDeathTest, RangesAreAsserted) {
    struct Case {
        int f[9];
        const char* message;
    } cases[] = {
        {{1969, 1, 1, 0, 0, 0, 0, 0, 0}, "Year value is limited in range from 1970 to 3000!"},
        {{3001, 1, 1, 0, 0, 0, 0, 0, 0}, "Year value is limited in range from 1970 to 3000!"},
        {{2024, 13, 1, 0, 0, 0, 0, 0, 0}, "Month value is limited in range from 1 to 12!"},
        {{2024, 1, 32, 0, 0, 0, 0, 0, 0}, "Day value is limited in range from 1 to 31!"},
        {{2024, 1, 1, 24, 0, 0, 0, 0, 0}, "Hour value is limited in range from 0 to 23!"},
        {{2024, 1, 1, 0, 60, 0, 0, 0, 0}, "Minute value is limited in range from 0 to 59!"},
        {{2024, 1, 1, 0, 0, 60, 0, 0, 0}, "Second value is limited in range from 0 to 59!"},
        {{2024, 1, 1, 0, 0, 0, 1000, 0, 0}, "Millisecond value is limited in range from 0 to 999!"},
        {{2024, 1, 1, 0, 0, 0, 0, -1, 0}, "Microsecond value is limited in range from 0 to 999!"},
        {{2024, 1, 1, 0, 0, 0, 0, 0, 1000}, "Nanosecond value is limited in range from 0 to 999!"},
        // The year is checked first.
        {{1969, 13, 1, 0, 0, 0, 0, 0, 0}, "Year value"},
    };
    // Each case dies in its own child, and the text is a regex searched in standard error. The
    // last case's bare 'Year value' prefix shows the year is checked before the bad month.
    for (const auto& c : cases) {
        EXPECT_DEATH(Time(c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], c.f[6], c.f[7], c.f[8]), c.message);
    }
}

TEST(TickRatioTest, ReducesRatiosThatOverflowWithinTenYears) {
    using kel::util::time_detail::expressible_span;
    using kel::util::time_detail::Ratio;
    using kel::util::time_detail::reduce_ratio;
    using kel::util::time_detail::simplest_fraction;

    // 1/1 spans 2^64 - 1 ns and stays.
    Ratio one = reduce_ratio({1, 1});
    EXPECT_EQ(one.numerator, 1u);
    EXPECT_EQ(one.denominator, 1u);
    // The tolerance of 1e4 is needed because a double cannot hold 2^64 - 1 exactly.
    EXPECT_NEAR(static_cast<double>(expressible_span({1, 1})), 18446744073709551615.0, 1e4);
    // No ratio from the platform: 0/1.
    Ratio none = reduce_ratio({0, 0});
    EXPECT_EQ(none.numerator, 0u);
    EXPECT_EQ(none.denominator, 1u);
    // A ratio that spans at least ten years is kept unchanged.
    Ratio arm = reduce_ratio({125, 3});
    EXPECT_EQ(arm.numerator, 125u);
    EXPECT_EQ(arm.denominator, 3u);

    // Simplest fractions.
    Ratio f = simplest_fraction(2.5L, 3.5L);
    EXPECT_EQ(f.numerator, 3u);
    EXPECT_EQ(f.denominator, 1u);
    f = simplest_fraction(0.3L, 0.34L);
    EXPECT_EQ(f.numerator, 1u);
    EXPECT_EQ(f.denominator, 3u);
    f = simplest_fraction(0.66L, 0.67L);
    EXPECT_EQ(f.numerator, 2u);
    EXPECT_EQ(f.denominator, 3u);

    // A ratio whose span is below ten years becomes a close, simpler one that
    // spans ten years.
    Ratio big{1000000007ULL * 1000, 1000000009ULL};
    // 315360000000000000 ns is ten 365-day years (3650 × 86400 × 10^9). This precondition makes
    // sure the reduction path is the one taken.
    ASSERT_LT(expressible_span(big), 315360000000000000.0L);
    Ratio reduced = reduce_ratio(big);
    long double r = static_cast<long double>(big.numerator) / big.denominator;
    long double got = static_cast<long double>(reduced.numerator) / reduced.denominator;
    EXPECT_GE(expressible_span(reduced), 315360000000000000.0L);
    // The replacement must stay within 1/1024 relative error. Here 1000/1 against about 999.999998
    // differs by roughly 2e-9.
    EXPECT_LT(std::abs(static_cast<double>((got - r) / r)), 1.0 / 1024);
    EXPECT_EQ(reduced.numerator, 1000u);
    EXPECT_EQ(reduced.denominator, 1u);
}
