#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::util {

// State of one xorshift128+ generator; all zero means not yet seeded.
struct FastRandSeed {
    uint64_t s[2];
};

// Fast pseudo-random numbers (xorshift128+ with shifts 23, 18, 5). The functions
// without a state argument use the calling thread's own state (thread-local,
// seeded from the clock on first use), so they need no lock. A caller's own
// FastRandSeed is not synchronised.

// Seeds the state from the current UTC time in microseconds through splitmix64.
void init_fast_rand_seed(FastRandSeed* seed);
// The next number of the given state (an unseeded state yields 0 for ever).
uint64_t fast_rand(FastRandSeed* seed);
// The next number of the calling thread's state.
uint64_t fast_rand();
// Uniform in [0, n); 0 for n = 0 without drawing.
uint64_t fast_rand_less_than(unsigned long long n);
// Uniform between a and b, both included, in whichever order they are given.
int64_t fast_rand_in_64(long long a, long long b);
uint64_t fast_rand_in_u64(unsigned long long a, unsigned long long b);
// Uniform in [0, 1) from the low 53 bits of one draw.
double fast_rand_double();
// Fills n bytes, eight per draw, least significant byte first.
void fast_rand_bytes(void* out, size_t n);

}  // namespace kel::util
