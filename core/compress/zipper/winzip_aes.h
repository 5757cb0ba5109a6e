#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kel {
namespace util {

// WinZip AES (AE-2) for zip entries: the entry data is the salt, the
// two-byte password verifier, the (compressed) bytes enciphered with AES in
// counter mode and a 10-byte HMAC-SHA1 of the enciphered bytes. Keys come
// from PBKDF2-HMAC-SHA1 with 1000 rounds. AE-2 entries store a CRC of 0.
// One object per entry, used by the thread that writes the archive.
class WinZipAes {
public:
    // Key strength code of the extra field: 1, 2 or 3 for 128, 192, 256 bits.
    static constexpr int kStrength256 = 3;
    // The compression method of every AES entry, with the real one kept in
    // the 0x9901 extra field.
    static constexpr uint16_t kMethod = 99;
    static constexpr uint16_t kExtraId = 0x9901;
    static constexpr size_t kAuthCodeLength = 10;

    WinZipAes() = default;
    WinZipAes(const WinZipAes&) = delete;
    WinZipAes& operator=(const WinZipAes&) = delete;
    ~WinZipAes();

    // Derives the keys from the password and a fresh random salt; the
    // returned bytes (salt and verifier) open the entry data. Empty when
    // the cipher cannot be set up.
    std::string start(const std::string& password, int strength = kStrength256);
    // Enciphers in place and feeds the authentication code.
    void encrypt(uint8_t* data, size_t size);
    // The 10-byte authentication code that closes the entry data.
    std::string finish();

    // The 11 bytes of the 0x9901 extra field (AE-2, vendor "AE").
    static std::string extra_field(int strength, uint16_t method);

private:
    EVP_CIPHER_CTX* m_cipher = nullptr;
    EVP_MAC_CTX* m_mac = nullptr;
    uint8_t m_counter[16] = {};
    uint8_t m_stream[16] = {};
    size_t m_used = 16;
};

// Random access to a finished archive, for the header fix-up below.
struct ArchiveAccess {
    std::function<uint64_t()> size;
    std::function<bool(uint64_t offset, void* data, size_t size)> read;
    std::function<bool(uint64_t offset, const void* data, size_t size)> write;
};

// The zip library refuses method 99, so AES entries are written as stored
// entries carrying the 0x9901 extra field; once the archive is closed this
// sets method 99 in the central and local headers of every such entry.
// False when the archive's directory cannot be read.
bool mark_aes_entries(const ArchiveAccess& archive);

}  // namespace util
}  // namespace kel
