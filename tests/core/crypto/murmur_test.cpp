/*
 * Checks the MurmurHash3 variants and murmur_hash_64 against the SMHasher verification values and
 * a table of x86_32 vectors. It also checks that the hashes do not depend on the key's memory
 * alignment. Each lambda adapts one hash function to the (key, length, seed, out) shape that
 * verification drives.
 */
#include "core/crypto/murmur_hash3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The verification value of the SMHasher suite: hash keys {}, {0}, {0,1}, ...,
// {0..254} with seed 256 - length, then hash the concatenated results with seed 0
// and read the first four bytes little-endian. It covers every tail length.
template <class Hash>
uint32_t verification(Hash hash, int hash_bytes) {
    // Only the first i bytes are part of key i. key[i] is written just before the call but becomes
    // part of a key only on the next pass.
    uint8_t key[256];
    // Sized for the widest 16-byte output. Each result lands at offset i * hash_bytes, so 4-byte
    // hashes fill only the first 1024 bytes.
    uint8_t hashes[256 * 16] = {};
    uint8_t final[16] = {};
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        hash(key, i, 256 - i, &hashes[i * hash_bytes]);
    }
    hash(hashes, hash_bytes * 256, 0, final);
    uint32_t v;
    // memcpy reads the four bytes in host byte order without needing `final` to be aligned for a
    // uint32_t.
    std::memcpy(&v, final, 4);
    return v;
}

uint32_t x86_32(const std::string& s, uint32_t seed) {
    uint32_t out;
    // The size is cast to int because the x86_32 function takes an int length.
    kel::util::murmur_hash_x86_32(s.data(), static_cast<int>(s.size()), seed, &out);
    return out;
}

}  // namespace

TEST(MurmurHash, SmhasherVerificationValues) {
    EXPECT_EQ(0xB0F57EE3u,
              verification([](const void* k, int n, uint32_t s, void* o) {
                  kel::util::murmur_hash_x86_32(k, n, s, o);
              }, 4));
    EXPECT_EQ(0xB3ECE62Au,
              verification([](const void* k, int n, uint32_t s, void* o) {
                  kel::util::murmur_hash_x86_128(k, n, s, o);
              }, 16));
    EXPECT_EQ(0x6384BA69u,
              verification([](const void* k, int n, uint32_t s, void* o) {
                  kel::util::murmur_hash_x64_128(k, n, s, o);
              }, 16));
    EXPECT_EQ(0x1F0D3804u,
              verification([](const void* k, int n, uint32_t s, void* o) {
                  // murmur_hash_64 returns its result instead of writing through a pointer, so its
                  // 8 bytes are copied out to fit the shared shape, with hash_bytes set to 8.
                  const uint64_t h = kel::util::murmur_hash_64(k, static_cast<unsigned long>(n), s);
                  std::memcpy(o, &h, 8);
              }, 8));
}

TEST(MurmurHash, PublishedX86_32Vectors) {
    struct Case {
        std::string key;
        uint32_t seed;
        uint32_t hash;
    };
    // The cases cover an empty key with three seeds, a zeroed 4-byte key, tails of 1 to 3 bytes,
    // full 4-byte blocks and longer strings.
    const Case cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7u},
        {"", 0xffffffffu, 0x81F16F39u},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DEu},
        {"a", 0x9747b28c, 0x7FA09EA6u},
        {"aa", 0x9747b28c, 0x5D211726u},
        {"aaa", 0x9747b28c, 0x283E0130u},
        {"aaaa", 0x9747b28c, 0x5A97808Au},
        {"ab", 0x9747b28c, 0x74875592u},
        {"abc", 0x9747b28c, 0xC84A62DDu},
        {"abcd", 0x9747b28c, 0xF0478627u},
        {"Hello, world!", 0x9747b28c, 0x24884CBAu},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CDu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hash, x86_32(c.key, c.seed)) << "[" << c.key << "] seed " << c.seed;
    }
}

TEST(MurmurHash, UnalignedInputGivesSameHash) {
    char buffer[64];
    const std::string key = "unaligned key material 123";
    // Offsets 0 to 7 place the 26-byte key at every position relative to an 8-byte boundary. 7 +
    // 26 bytes stays within the 64-byte buffer.
    for (int offset = 0; offset < 8; ++offset) {
        std::memcpy(buffer + offset, key.data(), key.size());
        uint32_t h32;
        kel::util::murmur_hash_x86_32(buffer + offset, static_cast<int>(key.size()), 7, &h32);
        EXPECT_EQ(x86_32(key, 7), h32);
        EXPECT_EQ(kel::util::murmur_hash_64(key.data(), key.size(), 5),
                  kel::util::murmur_hash_64(buffer + offset, key.size(), 5));
    }
}
