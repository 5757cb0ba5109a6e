/*
 * Checks the MurmurHash wrappers against fixed expected values and against each other, then tests
 * the id generator by rebuilding its engine, the NaN and infinity helpers, and the sleep helper.
 * The id test brackets the call with two clock readings and searches the microseconds between
 * them, so it passes without knowing the exact microsecond that was used.
 */
#include "util/hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "util/ids.h"
#include "util/numeric.h"
#include "util/sleep.h"

TEST(Hash, StringHashIsMurmur3X86With42ByDefault) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    // Published MurmurHash3_x86_32 vectors.
    EXPECT_EQ(0x2FA826CDu, kel::util::hash_str_32(fox, 0x9747b28c));
    EXPECT_EQ(0x2E4FF723u, kel::util::hash_str_32(fox, 0));
    // With seed 0 the empty input hashes to 0, while seed 1 gives a nonzero value, so the seed
    // still counts when there are no bytes.
    EXPECT_EQ(0u, kel::util::hash_str_32("", 0));
    EXPECT_EQ(0x514E28B7u, kel::util::hash_str_32("", 1));

    const auto* bytes = reinterpret_cast<const unsigned char*>(fox.data());
    // Calling hash_str_32 without a seed must equal hash_32 with seed 42 over the same bytes,
    // which pins the default seed.
    EXPECT_EQ(kel::util::hash_32(bytes, static_cast<int>(fox.size()), 42),
              kel::util::hash_str_32(fox));
    // Hashing only the first 7 bytes must match hashing a 7-character copy, so `len` limits what
    // is read.
    EXPECT_EQ(kel::util::hash_32(bytes, 7, 3), kel::util::hash_str_32(fox.substr(0, 7), 3));
}

TEST(Hash, Hash64TextEqualsBytes) {
    const char* text = "endpoint-key";
    // The text form stops at the terminating NUL, so it must equal the byte form given strlen.
    EXPECT_EQ(kel::util::hash_64(text, std::strlen(text)), kel::util::hash_64(text));
    EXPECT_NE(kel::util::hash_64("a"), kel::util::hash_64("b"));
}

TEST(Ids, FirstOutputOfTwisterSeededWithMicroseconds) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    const auto now_us = [] {
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    };
    const auto t0 = now_us();
    const int64_t id = kel::util::generate_id();
    const auto t1 = now_us();
    // Equal clock readings give equal ids: the id is a pure function of the
    // microsecond it was made in.
    bool found = false;
    // Every microsecond from t0 to t1 inclusive is tried, because generate_id read the clock
    // somewhere between the two readings.
    for (auto t = t0; t <= t1 && !found; ++t) {
        // The seed keeps only the low 32 bits of the count, as generate_id does.
        std::mt19937_64 engine(static_cast<uint32_t>(t));
        found = static_cast<int64_t>(engine()) == id;
    }
    EXPECT_TRUE(found);
}

TEST(Numeric, Classification) {
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    EXPECT_TRUE(kel::util::isnan(nan));
    EXPECT_FALSE(kel::util::isnan(inf));
    EXPECT_TRUE(kel::util::isinf(-inf));
    EXPECT_FALSE(kel::util::isinf(nan));
    EXPECT_TRUE(kel::util::iserr(nan));
    EXPECT_TRUE(kel::util::iserr(inf));
    EXPECT_FALSE(kel::util::iserr(2.5));
    // Both NaN and infinity map to 0.0, while a finite value passes through unchanged.
    EXPECT_EQ(0.0, kel::util::get_valid_value(inf));
    EXPECT_EQ(0.0, kel::util::get_valid_value(nan));
    EXPECT_EQ(2.5, kel::util::get_valid_value(2.5));
}

TEST(Sleep, NonPositiveReturnsAndPositiveWaits) {
    // Zero and negative waits must return without sleeping or failing.
    kel::util::sleep(0);
    kel::util::sleep(-5);
    const auto start = std::chrono::steady_clock::now();
    kel::util::sleep(5);
    // steady_clock is used because it cannot jump backwards during the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}
