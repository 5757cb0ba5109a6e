#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::util {

// Incremental MD5 (RFC 1321). Bytes are added with `init` or the constructors;
// the digest can be read any number of times and more bytes added afterwards.
// Owned by its caller; one thread at a time.
class MD5 {
public:
    MD5();
    explicit MD5(const std::string& text);
    MD5(const char* data, size_t length);

    // Adds bytes to the running computation (does not reset).
    void init(const unsigned char* data, size_t length);
    // Back to the fresh state.
    void reset();

    // The 16 digest bytes of everything added so far; valid until the next call.
    const unsigned char* get_digest();
    // The digest as 32 lower-case hexadecimal characters.
    std::string to_string();

    // Adds the whole content of the file and returns to_string(); an empty text
    // when the file cannot be opened.
    std::string digest_file(const std::string& path);

private:
    void transform(const unsigned char block[64]);
    static void encode(const uint32_t* input, unsigned char* output, size_t length);
    static void decode(const unsigned char* input, uint32_t* output, size_t length);

    bool m_finished;
    uint32_t m_state[4];
    uint32_t m_count[2];  // bit count, low word first
    unsigned char m_buffer[64];
    unsigned char m_digest[16];
};

}  // namespace kel::util
