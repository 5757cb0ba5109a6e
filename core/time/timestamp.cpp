/*
 * Reads the system clocks as nanosecond counts and works out, once per process, the ratio that
 * scales the monotonic tick counter to nanoseconds. reduce_ratio keeps the platform's ratio when
 * it spans ten years without overflow, and otherwise searches nearby simpler fractions with
 * simplest_fraction.
 */
#include "core/time/timestamp.h"

#include <time.h>

#include <cmath>
#include <mutex>
#include <string>

#include "core/exception/exception.h"

namespace kel {
namespace util {

namespace time_detail {

namespace {

// Ten years of 365 days in nanoseconds: 10 * 31536000 s * 10^9.
constexpr long double kTenYears = 315360000000000000.0L;

// Bits needed for n distinct values: n = 1000 gives 64 - clz(999) = 64 - 54 = 10, since 2^10 =
// 1024.
int ceil_log2(uint64_t n) {
    if (n <= 1) return 0;
    return 64 - __builtin_clzll(n - 1);
}

// The platform's tick ratio. Linux counts CLOCK_MONOTONIC in nanoseconds.
Ratio platform_ratio() { return Ratio{1, 1}; }

// call_once runs the reduction once even when several threads ask at the same time. For the 1/1
// platform ratio the span is about 1.8e19 ns, so 1/1 comes back unchanged.
Ratio tick_ratio() {
    static std::once_flag once;
    static Ratio ratio{0, 1};
    std::call_once(once, [] { ratio = reduce_ratio(platform_ratio()); });
    return ratio;
}

}  // namespace

long double expressible_span(Ratio r) {
    int bits = 64 - ceil_log2(r.numerator);
    long double ticks = std::ldexp(1.0L, bits) - 1.0L;
    return ticks * static_cast<long double>(r.numerator) / static_cast<long double>(r.denominator);
}

// Example: a = 0.3 and b = 0.4 share integer part 0, so the call recurses on 2.5 and 3.33. An
// integer lies between those, giving 3/1, and recombining 0 + 1/3 returns 1/3.
Ratio simplest_fraction(long double a, long double b) {
    long double fa = std::floor(a);
    long double fb = std::floor(b);
    if (fa < fb) return Ratio{static_cast<uint64_t>(std::ceil(a)), 1};
    long double c = fa;
    Ratio inner = simplest_fraction(1.0L / (b - c), 1.0L / (a - c));
    return Ratio{static_cast<uint64_t>(c) * inner.numerator + inner.denominator, inner.numerator};
}

Ratio reduce_ratio(Ratio platform) {
    if (platform.numerator == 0 || platform.denominator == 0) return Ratio{0, 1};
    if (expressible_span(platform) >= kTenYears) return platform;
    const long double r = static_cast<long double>(platform.numerator) / platform.denominator;
    Ratio accepted = platform;
    long double e = 1.0L / 1024;
    // Each accepted candidate tightens e to an eighth of its own relative error. The search ends
    // at the first candidate spanning under ten years or when e reaches 1e-6; if the first
    // candidate already fails, the platform ratio is returned.
    while (e > 1e-6L) {
        Ratio candidate = simplest_fraction(r * (1 - e), r * (1 + e));
        if (expressible_span(candidate) < kTenYears) break;
        accepted = candidate;
        long double value = static_cast<long double>(candidate.numerator) / candidate.denominator;
        e = std::fabs(value - r) / r / 8;
    }
    return accepted;
}

}  // namespace time_detail

uint64_t Timestamp::utc() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0)
        KEL_THROW(SystemException("Cannot get value of CLOCK_REALTIME timer!", SystemError::get_last()));
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t Timestamp::local() {
    uint64_t now = utc();
    time_t seconds = static_cast<time_t>(now / 1000000000ULL);
    struct tm local;
    if (::localtime_r(&seconds, &local) != &local)
        KEL_THROW(SystemException("Cannot convert CLOCK_REALTIME time to local date & time structure!",
                                  SystemError::get_last()));
    // tm_gmtoff is seconds east of UTC and may be negative. The cast through int64_t makes the
    // unsigned addition wrap, so an offset of -18000 subtracts five hours.
    return now + static_cast<uint64_t>(static_cast<int64_t>(local.tm_gmtoff) * 1000000000LL);
}

uint64_t Timestamp::rdts() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t Timestamp::nano() {
    const time_detail::Ratio ratio = time_detail::tick_ratio();
    if (ratio.numerator == ratio.denominator) return rdts();
    return rdts() * ratio.numerator / ratio.denominator;
}

}  // namespace util
}  // namespace kel
