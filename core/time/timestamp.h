#pragma once

#include <cstdint>
#include <utility>

namespace kel {
namespace util {

// A point in time as an unsigned 64-bit count of nanoseconds. For utc() and
// local() values the origin is the Unix epoch; for nano() and rdts() values it
// is arbitrary and only differences count. A plain value, used by one thread
// at a time; the static clocks are reentrant.
class Timestamp {
public:
    Timestamp() noexcept : m_timestamp(0) {}
    Timestamp(uint64_t nanoseconds) noexcept : m_timestamp(nanoseconds) {}
    Timestamp(const Timestamp&) noexcept = default;
    Timestamp& operator=(const Timestamp&) noexcept = default;
    virtual ~Timestamp() = default;

    // Wall clock (CLOCK_REALTIME) in nanoseconds since the epoch. Throws
    // SystemException when the clock cannot be read.
    static uint64_t utc();
    // utc() plus the local zone's offset from UTC at that moment.
    static uint64_t local();
    // Monotonic nanoseconds.
    static uint64_t nano();
    // The raw high-resolution tick counter, unscaled.
    static uint64_t rdts();

    // The current time of the stamp's kind minus the stored value.
    virtual uint64_t elapsed_nano() const { return utc() - m_timestamp; }
    // Stores the current time of the stamp's kind and returns it.
    virtual uint64_t reset_now() { return m_timestamp = utc(); }

    uint64_t total() const noexcept { return m_timestamp; }
    uint64_t nanoseconds() const noexcept { return m_timestamp; }
    uint64_t microseconds() const noexcept { return m_timestamp / 1000; }
    uint64_t milliseconds() const noexcept { return m_timestamp / 1000000; }
    uint64_t seconds() const noexcept { return m_timestamp / 1000000000; }

    void swap(Timestamp& other) noexcept { std::swap(m_timestamp, other.m_timestamp); }

    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.m_timestamp == b.m_timestamp; }
    friend bool operator!=(const Timestamp& a, const Timestamp& b) { return a.m_timestamp != b.m_timestamp; }
    friend bool operator<(const Timestamp& a, const Timestamp& b) { return a.m_timestamp < b.m_timestamp; }
    friend bool operator>(const Timestamp& a, const Timestamp& b) { return a.m_timestamp > b.m_timestamp; }
    friend bool operator<=(const Timestamp& a, const Timestamp& b) { return a.m_timestamp <= b.m_timestamp; }
    friend bool operator>=(const Timestamp& a, const Timestamp& b) { return a.m_timestamp >= b.m_timestamp; }
    friend Timestamp operator+(const Timestamp& a, const Timestamp& b) { return Timestamp(a.m_timestamp + b.m_timestamp); }
    friend Timestamp operator-(const Timestamp& a, const Timestamp& b) { return Timestamp(a.m_timestamp - b.m_timestamp); }

protected:
    uint64_t m_timestamp;
};

inline void swap(Timestamp& a, Timestamp& b) noexcept { a.swap(b); }

// A UTC stamp; the default is the current time.
class UtcTimestamp : public Timestamp {
public:
    UtcTimestamp() : Timestamp(Timestamp::utc()) {}
    UtcTimestamp(uint64_t nanoseconds) noexcept : Timestamp(nanoseconds) {}
    UtcTimestamp(const Timestamp& t) noexcept : Timestamp(t.total()) {}
};

// A local wall-clock stamp (UTC plus the zone offset); the default is the
// current time. Both virtual operations use local().
class LocalTimestamp : public Timestamp {
public:
    LocalTimestamp() : Timestamp(Timestamp::local()) {}
    LocalTimestamp(uint64_t nanoseconds) noexcept : Timestamp(nanoseconds) {}
    LocalTimestamp(const Timestamp& t) noexcept : Timestamp(t.total()) {}

    uint64_t elapsed_nano() const override { return local() - m_timestamp; }
    uint64_t reset_now() override { return m_timestamp = local(); }
};

// A monotonic stamp (nano()); the default is the current time.
class NanoTimestamp : public Timestamp {
public:
    NanoTimestamp() : Timestamp(Timestamp::nano()) {}
    NanoTimestamp(uint64_t nanoseconds) noexcept : Timestamp(nanoseconds) {}

    uint64_t elapsed_nano() const override { return nano() - m_timestamp; }
    uint64_t reset_now() override { return m_timestamp = nano(); }
};

namespace time_detail {

// A ratio numerator/denominator that scales ticks to nanoseconds.
struct Ratio {
    uint64_t numerator;
    uint64_t denominator;
};

// Nanoseconds a ratio can express before ticks * numerator overflows:
// (2^(64 - ceil(log2 n)) - 1) * n / d.
long double expressible_span(Ratio r);
// The simplest fraction in [a, b) by continued fractions.
Ratio simplest_fraction(long double a, long double b);
// The ratio used to scale ticks: the platform's ratio when it spans at least
// ten years, else the closest simpler ratio that still does; 0/1 for none.
Ratio reduce_ratio(Ratio platform);

}  // namespace time_detail

}  // namespace util
}  // namespace kel

#include "core/time/time.h"
