#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::util {

// Digests and ciphers over libcrypto, on byte strings. Nothing here throws or
// keeps state: every function may run on any thread. A key that cannot be used
// gives an empty result; the DES, AES and RSA shapes below are wire facts of
// the gateway protocol.
class Crypto {
public:
    // 0: zero bytes (DES); 1 and 2: count bytes (DES, identical); 3: OAEP (RSA);
    // 5: none (RSA); any other value: PKCS #1 v1.5 (RSA). Functions take the
    // mode as an int, so both these names and plain numbers work.
    enum PaddingMode {
        kZeroPadding = 0,
        kPkcs5Padding = 1,
        kPkcs7Padding = 2,
        kOaepPadding = 3,
        kPkcs1Padding = 4,
        kNoPadding = 5
    };
    enum WorkMode { kEcb = 0, kCbc = 1 };

    // Standard Base64 alphabet with "=" padding, no line breaks; the decoder
    // skips CR and LF.
    class Base64 {
    public:
        static std::string encode(const std::string& data);
        static std::string decode(const std::string& text);
    };

    // Two lower-case hex digits per byte.
    static std::string to_hex_string(const std::string& data);

    // Raw digest bytes. `count` digest passes in all (0 counts as 1): each pass
    // after the first digests the previous digest.
    static std::string md5(const std::string& data, uint64_t count = 1);
    static std::string sha1(const std::string& data, uint64_t count = 1);
    static std::string sha256(const std::string& data, uint64_t count = 1);
    static std::string sha512(const std::string& data, uint64_t count = 1);

    // PBKDF2 with HMAC-SHA1: `key_length` raw bytes; empty when the derivation
    // fails (an iteration count below 1, a negative length).
    static std::string pbkdf2(const std::string& password, const std::string& salt,
                              int iterations, int key_length);

    // DES with the system's padding: always (length / 8 + 1) * 8 bytes out for
    // non-empty data; a final block of eight 0x08 bytes when the length is a
    // multiple of 8, whatever the mode. A key of up to 8 bytes is single DES;
    // longer keys are triple DES (EDE) in ECB: 9..16 bytes k1, k2, k1; 17 and
    // more k1, k2, k3 (short pieces zero-filled, bytes after the 24th ignored).
    // CBC always runs single DES under k1 with the first 8 bytes of `iv`.
    static std::string des_encrypt(const std::string& data, const std::string& key, int padding);
    static std::string des_encrypt_cbc(const std::string& data, const std::string& key,
                                       const std::string& iv, int padding);
    static std::string des_encrypt_base(const std::string& data, const std::string& key,
                                        int work_mode, const std::string& iv, int padding);
    // `strip` removes the padding: mode 0 every trailing zero byte but the first
    // byte; modes 1 and 2 the last n bytes when the last byte n is 1..8.
    static std::string des_decrypt(const std::string& data, const std::string& key, int padding,
                                   bool strip);
    static std::string des_decrypt_cbc(const std::string& data, const std::string& key,
                                       const std::string& iv, int padding, bool strip);
    static std::string des_decrypt_base(const std::string& data, const std::string& key,
                                        int work_mode, const std::string& iv, int padding,
                                        bool strip);

    // One RSA operation over the whole data (it must fit one block). `key` is
    // PEM text, or a file name when `key_is_file`; a public key may be PEM
    // SubjectPublicKeyInfo or PKCS #1, a private key PEM PKCS #1 or PKCS #8.
    // `is_public` selects the public-key operation (encrypt, or recover a
    // signature) instead of the private-key one. An unusable key or a failed
    // operation gives an empty result and a warning line; empty data gives an
    // empty result.
    static std::string rsa_encrypt(const std::string& data, const std::string& key,
                                   bool key_is_file, bool is_public, int padding);
    static std::string rsa_decrypt(const std::string& data, const std::string& key,
                                   bool key_is_file, bool is_public, int padding);
    // A new 2048-bit key with public exponent 3, both halves PEM PKCS #1.
    static void generate_rsa_key(std::string& public_key, std::string& private_key);

    // AES in ECB with a 16, 24 or 32-byte key (any other length: empty result).
    // Encryption zero-pads to a multiple of 16; decryption keeps the padding and
    // ignores a trailing piece shorter than a block.
    static std::string aes_encrypt(const std::string& key, const std::string& data);
    static std::string aes_decrypt(const std::string& key, const std::string& data);
    // AES-128-CBC over raw buffers; `ivec` (16 bytes) is updated in place, and
    // `out` needs room for `length` rounded up to 16. 0, or -1 when the key
    // cannot be set.
    static int aes_encrypt_cbc(const unsigned char* in, size_t length, const unsigned char* key,
                               unsigned char* ivec, unsigned char* out);
    static int aes_decrypt_cbc(const unsigned char* in, size_t length, const unsigned char* key,
                               unsigned char* ivec, unsigned char* out);
};

}  // namespace kel::util
