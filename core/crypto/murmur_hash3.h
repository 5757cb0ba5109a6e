#pragma once

#include <cstdint>

namespace kel::util {

// MurmurHash family: MurmurHash3 (x86 32-bit, x86 128-bit, x64 128-bit) and
// MurmurHash64A. Input blocks are read as little-endian words; results match the
// published reference algorithms bit for bit. Stateless; callable from any thread.

// Writes the 32-bit hash (4 bytes) to `out`.
void murmur_hash_x86_32(const void* key, int length, unsigned int seed, void* out);

// Writes 16 bytes: the four 32-bit words h1..h4.
void murmur_hash_x86_128(const void* key, int length, unsigned int seed, void* out);

// Writes 16 bytes: the two 64-bit words h1, h2.
void murmur_hash_x64_128(const void* key, int length, unsigned int seed, void* out);

// MurmurHash64A.
uint64_t murmur_hash_64(const void* key, unsigned long length, unsigned long long seed);

}  // namespace kel::util
