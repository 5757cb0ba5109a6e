#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ids.h"

namespace kel::util {

// Seeded hashes of byte strings over the MurmurHash family. Reentrant.

// MurmurHash3 x86 32-bit of the bytes with the seed.
uint32_t hash_32(const unsigned char* data, int len, unsigned seed);
// The same over the string's bytes; callers spreading work by key use seed 42.
uint32_t hash_str_32(const std::string& s, unsigned seed = 42);
// MurmurHash64A of the bytes with seed 0.
uint64_t hash_64(const void* data, size_t len);
// The same over the text up to its terminating NUL.
uint64_t hash_64(const char* text);

}  // namespace kel::util
