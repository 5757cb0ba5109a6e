/*
 * Computes MD5 in-process as an incremental hasher. reset loads the initial chaining values, and
 * init appends bytes of any length, buffering a partial 64-byte block and running transform on
 * each full one. get_digest pads and finishes on saved copies, so hashing can continue afterwards.
 * m_count holds the message length in bits as two 32-bit halves, m_buffer the partial block,
 * m_state the chaining values, and m_digest the finished result until the next init. to_string and
 * digest_file build on get_digest, and encode and decode convert between little-endian bytes and
 * 32-bit words.
 */
#include "core/crypto/md5.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace kel::util {
namespace {

// Chunk size only affects memory use; init accepts any length, so the digest does not depend on
// it.
constexpr size_t kFileChunk = 1024000;

// First byte 0x80 and the rest zero: MD5's padding of a single 1 bit followed by zeros.
constexpr unsigned char kPadding[64] = {0x80};

// The shift counts used here run from 4 to 23, so neither shift reaches 32.
inline uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Each step adds the round function, message word and constant to a, rotates by s and adds b; the
// four helpers differ only in that function.
inline void ff(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + f(b, c, d) + x + ac, s) + b;
}
inline void gg(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + g(b, c, d) + x + ac, s) + b;
}
inline void hh(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + h(b, c, d) + x + ac, s) + b;
}
inline void ii(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a = rotate_left(a + i(b, c, d) + x + ac, s) + b;
}

}  // namespace

MD5::MD5() { reset(); }

MD5::MD5(const std::string& text) {
    reset();
    init(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

MD5::MD5(const char* data, size_t length) {
    reset();
    init(reinterpret_cast<const unsigned char*>(data), length);
}

void MD5::reset() {
    m_finished = false;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_count[0] = 0;
    m_count[1] = 0;
    std::memset(m_buffer, 0, sizeof(m_buffer));
    std::memset(m_digest, 0, sizeof(m_digest));
}

void MD5::init(const unsigned char* data, size_t length) {
    m_finished = false;
    // Byte offset into the current partial block: the bit count divided by 8, modulo 64.
    size_t index = (m_count[0] >> 3) & 0x3f;
    const uint64_t bits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = static_cast<uint32_t>(bits);
    m_count[0] += low;
    // Unsigned wraparound of the low half signals a carry into the high half.
    if (m_count[0] < low) {
        ++m_count[1];
    }
    // Together the halves form the 64-bit bit count that MD5's length field needs.
    m_count[1] += static_cast<uint32_t>(bits >> 32);

    const size_t part = 64 - index;
    size_t pos = 0;
    // Example: with 10 bytes buffered and 100 added, part = 54 fills and hashes the buffer, pos =
    // 54, no further whole block fits (54 + 63 is not below 100), and the remaining 46 bytes are
    // buffered.
    if (length >= part) {
        std::memcpy(&m_buffer[index], data, part);
        transform(m_buffer);
        for (pos = part; pos + 63 < length; pos += 64) {
            transform(&data[pos]);
        }
        index = 0;
    }
    if (length > pos) {
        std::memcpy(&m_buffer[index], &data[pos], length - pos);
    }
}

const unsigned char* MD5::get_digest() {
    if (!m_finished) {
        // Finish a copy so the running computation can go on afterwards.
        uint32_t saved_state[4];
        uint32_t saved_count[2];
        unsigned char saved_buffer[64];
        std::memcpy(saved_state, m_state, sizeof(m_state));
        std::memcpy(saved_count, m_count, sizeof(m_count));
        std::memcpy(saved_buffer, m_buffer, sizeof(m_buffer));

        unsigned char bits[8];
        // The length is captured before padding, since padding through init also advances m_count.
        encode(m_count, bits, 8);
        const size_t index = (m_count[0] >> 3) & 0x3f;
        // Pads to 56 bytes modulo 64 so that the 8-byte length completes a block: index 10 pads 46
        // bytes, while index 60 pads 60 and spills into a second block.
        const size_t pad_length = index < 56 ? 56 - index : 120 - index;
        init(kPadding, pad_length);
        init(bits, 8);
        encode(m_state, m_digest, 16);

        // Restoring the state from before padding lets a later init continue the message as if
        // get_digest had not been called; m_finished caches the digest until then.
        std::memcpy(m_state, saved_state, sizeof(m_state));
        std::memcpy(m_count, saved_count, sizeof(m_count));
        std::memcpy(m_buffer, saved_buffer, sizeof(m_buffer));
        m_finished = true;
    }
    return m_digest;
}

std::string MD5::to_string() {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* digest = get_digest();
    std::string text(32, '0');
    for (int k = 0; k < 16; ++k) {
        text[k * 2] = kHex[digest[k] >> 4];
        text[k * 2 + 1] = kHex[digest[k] & 0x0f];
    }
    return text;
}

// Bytes are appended to whatever the object already holds, so call reset first for a digest of the
// file alone; a file that cannot be opened gives an empty string and leaves the state untouched.
std::string MD5::digest_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::string();
    }
    // On the heap: thread stacks may be smaller than one chunk.
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kFileChunk]);
    size_t n;
    while ((n = std::fread(chunk.get(), 1, kFileChunk, file)) > 0) {
        init(chunk.get(), n);
    }
    std::fclose(file);
    return to_string();
}

void MD5::transform(const unsigned char block[64]) {
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t x[16];
    // MD5 reads each 64-byte block as sixteen little-endian words.
    decode(block, x, 64);

    ff(a, b, c, d, x[0], 7, 0xd76aa478);
    ff(d, a, b, c, x[1], 12, 0xe8c7b756);
    ff(c, d, a, b, x[2], 17, 0x242070db);
    ff(b, c, d, a, x[3], 22, 0xc1bdceee);
    ff(a, b, c, d, x[4], 7, 0xf57c0faf);
    ff(d, a, b, c, x[5], 12, 0x4787c62a);
    ff(c, d, a, b, x[6], 17, 0xa8304613);
    ff(b, c, d, a, x[7], 22, 0xfd469501);
    ff(a, b, c, d, x[8], 7, 0x698098d8);
    ff(d, a, b, c, x[9], 12, 0x8b44f7af);
    ff(c, d, a, b, x[10], 17, 0xffff5bb1);
    ff(b, c, d, a, x[11], 22, 0x895cd7be);
    ff(a, b, c, d, x[12], 7, 0x6b901122);
    ff(d, a, b, c, x[13], 12, 0xfd987193);
    ff(c, d, a, b, x[14], 17, 0xa679438e);
    ff(b, c, d, a, x[15], 22, 0x49b40821);

    gg(a, b, c, d, x[1], 5, 0xf61e2562);
    gg(d, a, b, c, x[6], 9, 0xc040b340);
    gg(c, d, a, b, x[11], 14, 0x265e5a51);
    gg(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    gg(a, b, c, d, x[5], 5, 0xd62f105d);
    gg(d, a, b, c, x[10], 9, 0x02441453);
    gg(c, d, a, b, x[15], 14, 0xd8a1e681);
    gg(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    gg(a, b, c, d, x[9], 5, 0x21e1cde6);
    gg(d, a, b, c, x[14], 9, 0xc33707d6);
    gg(c, d, a, b, x[3], 14, 0xf4d50d87);
    gg(b, c, d, a, x[8], 20, 0x455a14ed);
    gg(a, b, c, d, x[13], 5, 0xa9e3e905);
    gg(d, a, b, c, x[2], 9, 0xfcefa3f8);
    gg(c, d, a, b, x[7], 14, 0x676f02d9);
    gg(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    hh(a, b, c, d, x[5], 4, 0xfffa3942);
    hh(d, a, b, c, x[8], 11, 0x8771f681);
    hh(c, d, a, b, x[11], 16, 0x6d9d6122);
    hh(b, c, d, a, x[14], 23, 0xfde5380c);
    hh(a, b, c, d, x[1], 4, 0xa4beea44);
    hh(d, a, b, c, x[4], 11, 0x4bdecfa9);
    hh(c, d, a, b, x[7], 16, 0xf6bb4b60);
    hh(b, c, d, a, x[10], 23, 0xbebfbc70);
    hh(a, b, c, d, x[13], 4, 0x289b7ec6);
    hh(d, a, b, c, x[0], 11, 0xeaa127fa);
    hh(c, d, a, b, x[3], 16, 0xd4ef3085);
    hh(b, c, d, a, x[6], 23, 0x04881d05);
    hh(a, b, c, d, x[9], 4, 0xd9d4d039);
    hh(d, a, b, c, x[12], 11, 0xe6db99e5);
    hh(c, d, a, b, x[15], 16, 0x1fa27cf8);
    hh(b, c, d, a, x[2], 23, 0xc4ac5665);

    ii(a, b, c, d, x[0], 6, 0xf4292244);
    ii(d, a, b, c, x[7], 10, 0x432aff97);
    ii(c, d, a, b, x[14], 15, 0xab9423a7);
    ii(b, c, d, a, x[5], 21, 0xfc93a039);
    ii(a, b, c, d, x[12], 6, 0x655b59c3);
    ii(d, a, b, c, x[3], 10, 0x8f0ccc92);
    ii(c, d, a, b, x[10], 15, 0xffeff47d);
    ii(b, c, d, a, x[1], 21, 0x85845dd1);
    ii(a, b, c, d, x[8], 6, 0x6fa87e4f);
    ii(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    ii(c, d, a, b, x[6], 15, 0xa3014314);
    ii(b, c, d, a, x[13], 21, 0x4e0811a1);
    ii(a, b, c, d, x[4], 6, 0xf7537e82);
    ii(d, a, b, c, x[11], 10, 0xbd3af235);
    ii(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    ii(b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding the round results into the chaining values completes the block.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

// Little-endian: word 0x12345678 becomes bytes 78 56 34 12; `length` counts bytes and must be a
// multiple of 4.
void MD5::encode(const uint32_t* input, unsigned char* output, size_t length) {
    for (size_t k = 0, j = 0; j < length; ++k, j += 4) {
        output[j] = static_cast<unsigned char>(input[k] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[k] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[k] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[k] >> 24) & 0xff);
    }
}

void MD5::decode(const unsigned char* input, uint32_t* output, size_t length) {
    for (size_t k = 0, j = 0; j < length; ++k, j += 4) {
        output[k] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) |
                    (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

}  // namespace kel::util
