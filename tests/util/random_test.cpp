/*
 * Tests the xorshift128+ generator: its step by hand, its seeding from the microsecond clock, its
 * bounded forms and byte filler, and the lazy seeding of each thread's own state. A local copy of
 * the splitmix64 mixer lets the tests rebuild the two seed words for each candidate microsecond. A
 * seed test passes when one microsecond between its before and after readings reproduces the
 * state.
 */
#include "util/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/time/timestamp.h"

using kel::util::FastRandSeed;

namespace {

// Same mixing steps as the one in util/random.cpp; the two must stay identical or the seed tests
// fail.
uint64_t splitmix64(uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return z;
}

}  // namespace

TEST(FastRand, UnseededStateYieldsZeroForEver) {
    FastRandSeed seed = {{0, 0}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, kel::util::fast_rand(&seed));
}

TEST(FastRand, XorShiftStep) {
    // Worked by hand: s1 = 1, s0 = 2; s1 ^= s1 << 23 -> 0x800001;
    // new second word 0x800001 ^ 2 ^ (0x800001 >> 18) ^ (2 >> 5) = 0x800023.
    FastRandSeed seed = {{1, 2}};
    // The returned value is the new second word plus the old one: 0x800023 + 2 = 0x800025.
    EXPECT_EQ(0x800025u, kel::util::fast_rand(&seed));
    // The old second word moves into the first slot.
    EXPECT_EQ(2u, seed.s[0]);
    EXPECT_EQ(0x800023u, seed.s[1]);
}

TEST(FastRand, SeedComesFromMicrosecondClock) {
    // Divided by 1000 as init_fast_rand_seed does, to get the same microsecond scale.
    const uint64_t before = kel::util::Timestamp::utc() / 1000;
    FastRandSeed seed = {{0, 0}};
    kel::util::init_fast_rand_seed(&seed);
    const uint64_t after = kel::util::Timestamp::utc() / 1000;
    bool found = false;
    // Each microsecond in the window is fed to both seed formulas, each with its own added
    // constant.
    for (uint64_t t = before; t <= after && !found; ++t) {
        found = seed.s[0] == splitmix64(t + 0x9E3779B97F4A7C15ULL) &&
                seed.s[1] == splitmix64(t + 0x3C6EF372FE94F82AULL);
    }
    EXPECT_TRUE(found);
}

TEST(FastRand, BoundedForms) {
    // n = 0 returns 0 at once instead of dividing by zero.
    EXPECT_EQ(0u, kel::util::fast_rand_less_than(0));
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        // For n = 1 every accepted draw is 0.
        EXPECT_EQ(0u, kel::util::fast_rand_less_than(1));
        const uint64_t v = kel::util::fast_rand_less_than(10);
        ASSERT_LT(v, 10u);
        seen.insert(v);
        // Bounds are given high first; the function swaps them.
        const int64_t r = kel::util::fast_rand_in_64(5, -3);
        ASSERT_GE(r, -3);
        ASSERT_LE(r, 5);
        const uint64_t u = kel::util::fast_rand_in_u64(9, 7);
        ASSERT_GE(u, 7u);
        ASSERT_LE(u, 9u);
        const double d = kel::util::fast_rand_double();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
    // With 2000 draws below 10, every one of the ten values is expected to turn up.
    EXPECT_EQ(10u, seen.size());
    EXPECT_EQ(7u, kel::util::fast_rand_in_u64(7, 7));
    EXPECT_EQ(-4, kel::util::fast_rand_in_64(-4, -4));
    // Whole ranges are raw draws; both extremes must stay reachable without overflow.
    kel::util::fast_rand_in_u64(0, UINT64_MAX);
    kel::util::fast_rand_in_64(INT64_MIN, INT64_MAX);
    // A span of 2 near the top; the sum is formed in unsigned arithmetic, so it must not overflow.
    const int64_t edge = kel::util::fast_rand_in_64(INT64_MAX - 1, INT64_MAX);
    EXPECT_GE(edge, INT64_MAX - 1);
}

TEST(FastRand, BytesFillExactlyN) {
    unsigned char buffer[32];
    std::memset(buffer, 0xAA, sizeof(buffer));
    // 13 bytes is one full draw of eight plus five bytes of a second draw; the guard bytes on both
    // sides must stay 0xAA.
    kel::util::fast_rand_bytes(buffer + 8, 13);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0xAA, buffer[i]);
    for (int i = 21; i < 32; ++i) EXPECT_EQ(0xAA, buffer[i]);
    unsigned char none = 0x55;
    // n = 0 must write nothing.
    kel::util::fast_rand_bytes(&none, 0);
    EXPECT_EQ(0x55, none);
}

TEST(FastRand, ThreadStateIsSeededFromClockOnFirstDraw) {
    const uint64_t before = kel::util::Timestamp::utc() / 1000;
    uint64_t first = 0;
    // A new thread starts with an all-zero thread-local state, so its first draw seeds it from the
    // clock.
    std::thread t([&] { first = kel::util::fast_rand(); });
    t.join();
    const uint64_t after = kel::util::Timestamp::utc() / 1000;
    bool found = false;
    for (uint64_t us = before; us <= after && !found; ++us) {
        FastRandSeed seed = {{splitmix64(us + 0x9E3779B97F4A7C15ULL),
                              splitmix64(us + 0x3C6EF372FE94F82AULL)}};
        // The first output of the rebuilt state must equal the thread's first draw.
        found = kel::util::fast_rand(&seed) == first;
    }
    EXPECT_TRUE(found);
}
