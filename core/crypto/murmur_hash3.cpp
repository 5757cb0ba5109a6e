/*
 * Computes the MurmurHash3 x86 32-bit, x86 128-bit and x64 128-bit hashes and the 64-bit
 * MurmurHash64A hash of a byte range. Each function runs the same way: it mixes whole blocks (4,
 * 16 or 8 bytes) into one or more running words, packs the leftover bytes into a partial word,
 * mixes that in, then folds in the length and applies a finalizer. All state is local, so calls
 * share nothing. The 32-bit and 128-bit variants write their result through `out` with memcpy, so
 * `out` needs 4 or 16 writable bytes but no alignment.
 */
#include "core/crypto/murmur_hash3.h"

#include <cstring>

namespace kel::util {
namespace {

// Callers only pass rotations between 13 and 19 here and 27 to 33 in rotl64, so both shifts stay
// inside the word width.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Block reads go through memcpy so unaligned keys are fine; the platform is
// little-endian, which is the byte order the algorithms are defined on.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The xor-shift and multiply rounds make high input bits reach the low output bits, so words that
// differ in one bit end far apart.
inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

// The seed is the starting value of h1, so equal keys with different seeds give unrelated hashes.
void murmur_hash_x86_32(const void* key, int length, unsigned int seed, void* out) {
    const uint8_t* data = static_cast<const uint8_t*>(key);
    const int nblocks = length / 4;
    uint32_t h1 = seed;
    const uint32_t c1 = 0xcc9e2d51U;
    const uint32_t c2 = 0x1b873593U;

    for (int i = 0; i < nblocks; ++i) {
        uint32_t k1 = load32(data + i * 4);
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64U;
    }

    // The 0 to 3 bytes past the last block are packed little-endian: for length 7, nblocks is 1
    // and case 3 puts tail[2] at bits 16 to 23, tail[1] at 8 to 15 and tail[0] at 0 to 7.
    const uint8_t* tail = data + nblocks * 4;
    uint32_t k1 = 0;
    switch (length & 3) {
    case 3:
        k1 ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // Mixing in the length separates keys whose tails differ only by zero bytes: "a" and "a\0"
    // both leave k1 equal to 'a', so only this step tells them apart.
    h1 ^= static_cast<uint32_t>(length);
    h1 = fmix32(h1);
    std::memcpy(out, &h1, sizeof(h1));
}

void murmur_hash_x86_128(const void* key, int length, unsigned int seed, void* out) {
    const uint8_t* data = static_cast<const uint8_t*>(key);
    const int nblocks = length / 16;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    const uint32_t c1 = 0x239b961bU;
    const uint32_t c2 = 0xab0e9789U;
    const uint32_t c3 = 0x38b34ae5U;
    const uint32_t c4 = 0xa1e38b93U;

    // Each 16-byte block is split into four words, one per lane; every lane adds the next lane (h4
    // adds h1) so the lanes depend on one another.
    for (int i = 0; i < nblocks; ++i) {
        const uint8_t* block = data + i * 16;
        uint32_t k1 = load32(block);
        uint32_t k2 = load32(block + 4);
        uint32_t k3 = load32(block + 8);
        uint32_t k4 = load32(block + 12);

        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1bU;

        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747U;

        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35U;

        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17U;
    }

    const uint8_t* tail = data + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The tail fills k4, k3, k2, k1 from the top down: for length 21, nblocks is 1 and case 5
    // mixes tail[4] into h2, then tail[0..3] into h1, leaving h3 and h4 untouched.
    switch (length & 15) {
    case 15: k4 ^= static_cast<uint32_t>(tail[14]) << 16; [[fallthrough]];
    case 14: k4 ^= static_cast<uint32_t>(tail[13]) << 8; [[fallthrough]];
    case 13:
        k4 ^= static_cast<uint32_t>(tail[12]);
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        [[fallthrough]];
    case 12: k3 ^= static_cast<uint32_t>(tail[11]) << 24; [[fallthrough]];
    case 11: k3 ^= static_cast<uint32_t>(tail[10]) << 16; [[fallthrough]];
    case 10: k3 ^= static_cast<uint32_t>(tail[9]) << 8; [[fallthrough]];
    case 9:
        k3 ^= static_cast<uint32_t>(tail[8]);
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        [[fallthrough]];
    case 8: k2 ^= static_cast<uint32_t>(tail[7]) << 24; [[fallthrough]];
    case 7: k2 ^= static_cast<uint32_t>(tail[6]) << 16; [[fallthrough]];
    case 6: k2 ^= static_cast<uint32_t>(tail[5]) << 8; [[fallthrough]];
    case 5:
        k2 ^= static_cast<uint32_t>(tail[4]);
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        [[fallthrough]];
    case 4: k1 ^= static_cast<uint32_t>(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= static_cast<uint32_t>(tail[0]);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }

    const uint32_t len = static_cast<uint32_t>(length);
    h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
    // These additions before and after fmix32 make each output word depend on all four lanes.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;

    // The words land in `out` in h1..h4 order, each in the platform's byte order.
    const uint32_t result[4] = {h1, h2, h3, h4};
    std::memcpy(out, result, sizeof(result));
}

void murmur_hash_x64_128(const void* key, int length, unsigned int seed, void* out) {
    const uint8_t* data = static_cast<const uint8_t*>(key);
    const int nblocks = length / 16;
    uint64_t h1 = seed;
    uint64_t h2 = seed;
    const uint64_t c1 = 0x87c37b91114253d5ULL;
    const uint64_t c2 = 0x4cf5ad432745937fULL;

    // Each 16-byte block gives two 64-bit words, k1 from the first half and k2 from the second.
    for (int i = 0; i < nblocks; ++i) {
        uint64_t k1 = load64(data + i * 16);
        uint64_t k2 = load64(data + i * 16 + 8);

        k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
        h1 = rotl64(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;

        k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
        h2 = rotl64(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t* tail = data + nblocks * 16;
    uint64_t k1 = 0, k2 = 0;
    // For length 20, nblocks is 1 and case 4 only builds k1 from tail[0..3]; k2 stays 0 and h2
    // gets no tail mixing.
    switch (length & 15) {
    case 15: k2 ^= static_cast<uint64_t>(tail[14]) << 48; [[fallthrough]];
    case 14: k2 ^= static_cast<uint64_t>(tail[13]) << 40; [[fallthrough]];
    case 13: k2 ^= static_cast<uint64_t>(tail[12]) << 32; [[fallthrough]];
    case 12: k2 ^= static_cast<uint64_t>(tail[11]) << 24; [[fallthrough]];
    case 11: k2 ^= static_cast<uint64_t>(tail[10]) << 16; [[fallthrough]];
    case 10: k2 ^= static_cast<uint64_t>(tail[9]) << 8; [[fallthrough]];
    case 9:
        k2 ^= static_cast<uint64_t>(tail[8]);
        k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
        [[fallthrough]];
    case 8: k1 ^= static_cast<uint64_t>(tail[7]) << 56; [[fallthrough]];
    case 7: k1 ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
    case 6: k1 ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
    case 5: k1 ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
    case 4: k1 ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= static_cast<uint64_t>(tail[0]);
        k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
    }

    const uint64_t len = static_cast<uint64_t>(length);
    h1 ^= len;
    h2 ^= len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;

    const uint64_t result[2] = {h1, h2};
    std::memcpy(out, result, sizeof(result));
}

// Unlike the other functions, the length goes in at the start: h begins as the seed xored with
// length times m.
uint64_t murmur_hash_64(const void* key, unsigned long length, unsigned long long seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    const uint8_t* data = static_cast<const uint8_t*>(key);
    // end marks the last whole 8-byte block, so after the loop data points at the 0 to 7 leftover
    // bytes; for length 13, one block is read and case 5 takes data[0..4].
    const uint8_t* end = data + (length / 8) * 8;
    uint64_t h = seed ^ (static_cast<uint64_t>(length) * m);

    for (; data != end; data += 8) {
        uint64_t k = load64(data);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }

    switch (length & 7) {
    case 7: h ^= static_cast<uint64_t>(data[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(data[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(data[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(data[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(data[1]) << 8; [[fallthrough]];
    case 1:
        h ^= static_cast<uint64_t>(data[0]);
        h *= m;
    }

    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

}  // namespace kel::util
