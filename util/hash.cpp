/*
 * Thin wrappers that run the MurmurHash3 x86 32-bit routine and MurmurHash64A over byte ranges or
 * strings.
 */
#include "util/hash.h"

#include <cstring>

#include "core/crypto/murmur_hash3.h"

namespace kel::util {

uint32_t hash_32(const unsigned char* data, int len, unsigned seed) {
    uint32_t out = 0;
    // The routine writes its result through the pointer; out starts at 0.
    murmur_hash_x86_32(data, len, seed, &out);
    return out;
}

uint32_t hash_str_32(const std::string& s, unsigned seed) {
    // The size is narrowed to int to fit hash_32's length parameter.
    return hash_32(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()),
                   seed);
}

uint64_t hash_64(const void* data, size_t len) { return murmur_hash_64(data, len, 0); }

// strlen stops at the first NUL, so any bytes after an embedded NUL are not hashed.
uint64_t hash_64(const char* text) { return murmur_hash_64(text, std::strlen(text), 0); }

}  // namespace kel::util
