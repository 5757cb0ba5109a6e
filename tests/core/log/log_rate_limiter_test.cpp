// The log rate limiter: one line per interval, with the count of the lines
// held back in between.

#include "core/log/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using kel::util::log_rate_limiter;

TEST(LogRateLimiter, TheFirstLinePassesAndTheRestOfTheIntervalIsCounted) {
    log_rate_limiter limiter(std::chrono::hours(1));
    uint64_t held_back = 99;
    ASSERT_TRUE(limiter.allow(held_back));
    EXPECT_EQ(held_back, 0u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(limiter.allow(held_back));
    }
}

TEST(LogRateLimiter, AZeroIntervalLetsEveryLineThroughAndCountsNone) {
    log_rate_limiter limiter(std::chrono::milliseconds(0));
    for (int i = 0; i < 10; ++i) {
        uint64_t held_back = 99;
        ASSERT_TRUE(limiter.allow(held_back));
        EXPECT_EQ(held_back, 0u);
    }
}

TEST(LogRateLimiter, TheNextLineAfterTheIntervalCarriesTheCountHeldBack) {
    log_rate_limiter limiter(std::chrono::milliseconds(1));
    uint64_t held_back = 0;
    ASSERT_TRUE(limiter.allow(held_back));
    uint64_t refused = 0;
    // Ends once the interval has passed; every refusal in between is counted.
    while (!limiter.allow(held_back)) {
        ++refused;
    }
    EXPECT_EQ(held_back, refused);
}

}  // namespace
