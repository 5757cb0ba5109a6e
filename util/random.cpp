/*
 * Implements xorshift128+ over a two-word state, with a thread-local state that thread_seed seeds
 * from the clock on first use. The bounded forms all go through draw_below, which uses division
 * and rejection to stay uniform. The range forms swap reversed bounds and fall back to a raw draw
 * when the span wraps to 0.
 */
#include "util/random.h"


#include "core/time/timestamp.h"

namespace kel::util {
namespace {

// Each thread starts all zero, which thread_seed reads as unseeded.
thread_local FastRandSeed t_seed = {{0, 0}};

inline uint64_t splitmix64(uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return z;
}

inline bool unseeded(const FastRandSeed& seed) { return seed.s[0] == 0 && seed.s[1] == 0; }

inline FastRandSeed* thread_seed() {
    // An all-zero state would yield 0 for ever, so it is seeded before the first draw.
    if (unseeded(t_seed)) {
        init_fast_rand_seed(&t_seed);
    }
    return &t_seed;
}

// Uniform in [0, n) for n > 0; rejected draws still advance the state.
uint64_t draw_below(uint64_t n) {
    // For n = 10, d is 1844674407370955161. The six draws from 10·d up to UINT64_MAX give v = 10
    // and are rejected, and every other draw lands in one of ten equal buckets.
    const uint64_t d = UINT64_MAX / n;
    FastRandSeed* seed = thread_seed();
    for (;;) {
        const uint64_t v = fast_rand(seed) / d;
        if (v < n) {
            return v;
        }
    }
}

}  // namespace

void init_fast_rand_seed(FastRandSeed* seed) {
    const uint64_t t = Timestamp::utc() / 1000;
    seed->s[0] = splitmix64(t + 0x9E3779B97F4A7C15ULL);
    seed->s[1] = splitmix64(t + 0x3C6EF372FE94F82AULL);
}

// The first word takes the old second word. The new second word mixes both old words with shifts
// 23, 18 and 5, and the result is the new second word plus the old one.
uint64_t fast_rand(FastRandSeed* seed) {
    uint64_t s1 = seed->s[0];
    const uint64_t s0 = seed->s[1];
    seed->s[0] = s0;
    s1 ^= s1 << 23;
    seed->s[1] = s1 ^ s0 ^ (s1 >> 18) ^ (s0 >> 5);
    return seed->s[1] + s0;
}

uint64_t fast_rand() { return fast_rand(thread_seed()); }

uint64_t fast_rand_less_than(unsigned long long n) {
    if (n == 0) {
        return 0;
    }
    return draw_below(n);
}

int64_t fast_rand_in_64(long long a, long long b) {
    if (a == b) {
        return a;
    }
    if (a > b) {
        const long long t = a;
        a = b;
        b = t;
    }
    // Computed in unsigned arithmetic, so b − a + 1 does not overflow. For a = −3 and b = 5 the
    // span is 9.
    const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a) + 1;
    // The span wraps to 0 only for the whole int64 range, where any raw draw is valid.
    if (span == 0) {
        return static_cast<int64_t>(fast_rand());
    }
    // The unsigned addition wraps to the correct signed value for a negative a.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + draw_below(span));
}

uint64_t fast_rand_in_u64(unsigned long long a, unsigned long long b) {
    if (a == b) {
        return a;
    }
    if (a > b) {
        const unsigned long long t = a;
        a = b;
        b = t;
    }
    // Wraps to 0 only when a = 0 and b = UINT64_MAX.
    const uint64_t span = b - a + 1;
    if (span == 0) {
        return fast_rand();
    }
    return a + draw_below(span);
}

double fast_rand_double() {
    const uint64_t v = fast_rand();
    // 9007199254740992 is 2^53, so the largest result is (2^53 − 1)/2^53, which is below 1.
    return static_cast<double>(v & ((1ULL << 53) - 1)) * (1.0 / 9007199254740992.0);
}

void fast_rand_bytes(void* out, size_t n) {
    FastRandSeed* seed = thread_seed();
    unsigned char* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    // Each full eight-byte chunk takes one draw, written least significant byte first.
    for (; done + 8 <= n; done += 8) {
        uint64_t v = fast_rand(seed);
        for (int k = 0; k < 8; ++k) {
            p[done + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }
    // A tail of 1 to 7 bytes takes one extra draw and uses only its low bytes; n = 0 draws
    // nothing.
    if (done < n) {
        const uint64_t v = fast_rand(seed);
        for (size_t k = 0; done + k < n; ++k) {
            p[done + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }
}

}  // namespace kel::util
