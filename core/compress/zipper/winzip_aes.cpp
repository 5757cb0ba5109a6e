/*
 * Encrypts one zip entry with WinZip AES and, once the archive is closed, marks such entries in
 * its headers. start derives the AES key, HMAC key and verifier from one PBKDF2 output and sets up
 * AES in ECB mode, which serves only to encipher counter blocks into a keystream, plus HMAC-SHA1.
 * encrypt then XORs that keystream into the data in place and feeds the result to the HMAC,
 * carrying a partly used keystream block across calls. finish closes the HMAC, so the calls go
 * start, encrypt any number of times, then finish. mark_aes_entries finds the central directory,
 * using the zip64 records when needed, and rewrites the method field of matching entries.
 */
#include "core/compress/zipper/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace kel {
namespace util {

namespace {

constexpr int kRounds = 1000;
constexpr size_t kVerifierLength = 2;
// Counter blocks enciphered per cipher call.
constexpr size_t kBatchBlocks = 256;

// Strength 1 and 2 pick 128 and 192 bits; any other value falls to 256 bits, with a salt of half
// the key length.
size_t key_length(int strength) { return strength == 1 ? 16 : strength == 2 ? 24 : 32; }

size_t salt_length(int strength) { return strength == 1 ? 8 : strength == 2 ? 12 : 16; }

const EVP_CIPHER* cipher_of(int strength) {
    return strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// Zip fields are little-endian, so the first byte is the lowest.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// The extra-field record `id` within [extra, extra + size); null when absent.
const uint8_t* find_extra(const uint8_t* extra, size_t size, uint16_t id, uint16_t& length) {
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint16_t record = get16(extra + pos);
        const uint16_t record_length = get16(extra + pos + 2);
        if (pos + 4 + record_length > size) return nullptr;
        if (record == id) {
            length = record_length;
            return extra + pos + 4;
        }
        pos += 4u + record_length;
    }
    return nullptr;
}

}  // namespace

WinZipAes::~WinZipAes() {
    EVP_CIPHER_CTX_free(m_cipher);
    EVP_MAC_CTX_free(m_mac);
}

std::string WinZipAes::start(const std::string& password, int strength) {
    const size_t keys = key_length(strength);
    std::string salt(salt_length(strength), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), static_cast<int>(salt.size())) != 1) return {};

    // Output layout for keys = 32: bytes 0..31 AES key, 32..63 HMAC key, 64..65 verifier, 66 bytes
    // in all; the result is then 16 salt bytes plus 2 verifier bytes.
    std::vector<unsigned char> derived(2 * keys + kVerifierLength);
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               kRounds, static_cast<int>(derived.size()), derived.data()) != 1) {
        return {};
    }

    m_cipher = EVP_CIPHER_CTX_new();
    if (m_cipher == nullptr || EVP_EncryptInit_ex(m_cipher, cipher_of(strength), nullptr, derived.data(), nullptr) != 1) {
        return {};
    }
    // Without padding each 16-byte counter block yields exactly 16 keystream bytes at once from
    // EVP_EncryptUpdate.
    EVP_CIPHER_CTX_set_padding(m_cipher, 0);

    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return {};
    m_mac = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (m_mac == nullptr || EVP_MAC_init(m_mac, derived.data() + keys, keys, params) != 1) return {};

    // A zero counter makes the first next_counter give 1, and m_used at 16 marks the saved block
    // as spent, so the first encrypt starts a fresh block.
    std::memset(m_counter, 0, sizeof(m_counter));
    m_used = sizeof(m_stream);
    return salt + std::string(reinterpret_cast<const char*>(derived.data() + 2 * keys), kVerifierLength);
}

void WinZipAes::encrypt(uint8_t* data, size_t size) {
    // The counter is a little-endian number over the whole block, starting
    // at 1 for the first block.
    auto next_counter = [this](uint8_t* out) {
        for (uint8_t& byte : m_counter) {
            if (++byte != 0) break;
        }
        std::memcpy(out, m_counter, sizeof(m_counter));
    };

    size_t i = 0;
    while (i < size && m_used < sizeof(m_stream)) data[i++] ^= m_stream[m_used++];

    uint8_t counters[kBatchBlocks * 16];
    uint8_t keystream[kBatchBlocks * 16];
    // Whole blocks go in batches of up to 256 counters (4096 bytes) per cipher call; their
    // keystream is fully used, so it is not kept.
    while (size - i >= 16) {
        const size_t blocks = std::min((size - i) / 16, kBatchBlocks);
        for (size_t b = 0; b < blocks; ++b) next_counter(counters + b * 16);
        int length = 0;
        EVP_EncryptUpdate(m_cipher, keystream, &length, counters, static_cast<int>(blocks * 16));
        for (size_t k = 0; k < blocks * 16; ++k) data[i + k] ^= keystream[k];
        i += blocks * 16;
    }
    // A trailing partial block is enciphered into m_stream, so the next call continues it from
    // m_used.
    if (i < size) {
        uint8_t counter[16];
        next_counter(counter);
        int length = 0;
        EVP_EncryptUpdate(m_cipher, m_stream, &length, counter, 16);
        m_used = 0;
        while (i < size) data[i++] ^= m_stream[m_used++];
    }
    // The HMAC covers the enciphered bytes, since data has been XORed by now.
    EVP_MAC_update(m_mac, data, size);
}

std::string WinZipAes::finish() {
    unsigned char code[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // HMAC-SHA1 gives 20 bytes; only the first 10 close the entry.
    if (EVP_MAC_final(m_mac, code, &length, sizeof(code)) != 1 || length < kAuthCodeLength) return {};
    return std::string(reinterpret_cast<const char*>(code), kAuthCodeLength);
}

// Layout: id, data length 7, version 2, vendor "AE", strength, then the real compression method,
// 11 bytes in all.
std::string WinZipAes::extra_field(int strength, uint16_t method) {
    const char bytes[] = {
        static_cast<char>(kExtraId & 0xff), static_cast<char>(kExtraId >> 8),
        7, 0,                     // data length
        2, 0,                     // AE-2
        'A', 'E',                 // vendor
        static_cast<char>(strength),
        static_cast<char>(method & 0xff), static_cast<char>(method >> 8),
    };
    return std::string(bytes, sizeof(bytes));
}

bool mark_aes_entries(const ArchiveAccess& archive) {
    const uint64_t size = archive.size();
    // 22 bytes is the fixed part of the end record, so a smaller archive cannot hold one.
    if (size < 22) return false;

    // The end record sits in the last 22 bytes plus a comment of at most
    // 65535 bytes.
    const uint64_t tail_length = std::min<uint64_t>(size, 22 + 65535);
    std::vector<uint8_t> tail(tail_length);
    if (!archive.read(size - tail_length, tail.data(), tail.size())) return false;
    // Scans backward from the last place a 22-byte record fits, so the signature nearest the end
    // wins: for a 100-byte tail the first test is at 78, the last at 0.
    size_t end = tail.size() - 22 + 1;
    bool found = false;
    while (end-- > 0) {
        if (get32(&tail[end]) == kEndSignature) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    const uint64_t end_offset = size - tail_length + end;
    // End record offsets: 10 total entries, 12 directory size, 16 directory offset.
    uint64_t entries = get16(&tail[end + 10]);
    uint64_t directory_size = get32(&tail[end + 12]);
    uint64_t directory_offset = get32(&tail[end + 16]);

    // A field at its maximum means the real value is in the zip64 end record, found through the
    // 20-byte locator just before the end record; with no locator the 32-bit values are kept.
    if ((entries == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff) && end_offset >= 20) {
        uint8_t locator[20];
        if (archive.read(end_offset - 20, locator, sizeof(locator)) && get32(locator) == kZip64LocatorSignature) {
            uint8_t record[56];
            if (!archive.read(get64(locator + 8), record, sizeof(record)) || get32(record) != kZip64EndSignature) {
                return false;
            }
            entries = get64(record + 32);
            directory_size = get64(record + 40);
            directory_offset = get64(record + 48);
        }
    }
    // Checked before the directory is read, so the buffer never exceeds the archive.
    if (directory_offset + directory_size > size) return false;

    std::vector<uint8_t> directory(directory_size);
    if (!archive.read(directory_offset, directory.data(), directory.size())) return false;

    const uint8_t method[2] = {static_cast<uint8_t>(WinZipAes::kMethod & 0xff),
                               static_cast<uint8_t>(WinZipAes::kMethod >> 8)};
    size_t pos = 0;
    for (uint64_t n = 0; n < entries; ++n) {
        // A central header is 46 fixed bytes, followed by name, extra field and comment, whose
        // lengths sit at 28, 30 and 32.
        if (pos + 46 > directory.size() || get32(&directory[pos]) != kCentralSignature) return false;
        const uint8_t* header = &directory[pos];
        const size_t name_length = get16(header + 28);
        const size_t extra_length = get16(header + 30);
        const size_t comment_length = get16(header + 32);
        const size_t record_length = 46 + name_length + extra_length + comment_length;
        if (pos + record_length > directory.size()) return false;

        const uint8_t* extra = header + 46 + name_length;
        uint16_t length = 0;
        // Only stored entries (method 0 at offset 10) carrying the AES field are changed; entries
        // already at 99 are skipped, so a second run changes nothing.
        if (get16(header + 10) == 0 && find_extra(extra, extra_length, WinZipAes::kExtraId, length) != nullptr) {
            uint64_t local_offset = get32(header + 42);
            if (local_offset == 0xffffffff) {
                // Zip64 values appear only for the fields that overflowed, in
                // the order uncompressed size, compressed size, offset.
                uint16_t zip64_length = 0;
                const uint8_t* zip64 = find_extra(extra, extra_length, 0x0001, zip64_length);
                // Uncompressed size (24) and compressed size (20) precede the offset when they
                // overflowed: with both at 0xffffffff, skip is 16 and the field must be at least
                // 24 bytes.
                size_t skip = (get32(header + 24) == 0xffffffff ? 8 : 0) + (get32(header + 20) == 0xffffffff ? 8 : 0);
                if (zip64 == nullptr || skip + 8 > zip64_length) return false;
                local_offset = get64(zip64 + skip);
            }
            uint8_t local[30];
            // The local header's signature is checked before writing; its method sits at offset 8,
            // the central one at 10.
            if (!archive.read(local_offset, local, sizeof(local)) || get32(local) != kLocalSignature) return false;
            if (!archive.write(local_offset + 8, method, sizeof(method)) ||
                !archive.write(directory_offset + pos + 10, method, sizeof(method))) {
                return false;
            }
        }
        pos += record_length;
    }
    return true;
}

}  // namespace util
}  // namespace kel
