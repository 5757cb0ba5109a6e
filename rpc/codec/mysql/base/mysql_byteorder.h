#pragma once

// Little-endian integers of the MySQL client protocol, read from and written
// to raw bytes. Plain functions; the caller guarantees the bytes exist.

#include <cstdint>

namespace kel {
namespace rpc {
namespace mysql {

inline uint16_t uint2korr(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

inline uint32_t uint3korr(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

inline uint32_t uint4korr(const unsigned char* p) {
    return uint3korr(p) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t uint8korr(const unsigned char* p) {
    return static_cast<uint64_t>(uint4korr(p)) | (static_cast<uint64_t>(uint4korr(p + 4)) << 32);
}

inline void int2store(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void int3store(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
}

inline void int4store(unsigned char* p, uint32_t v) {
    int3store(p, v);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
