// The DES, AES and RSA primitives used here are the low-level interfaces that
// OpenSSL 3 keeps for compatibility (single DES is not in its default provider).
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif

#include "core/crypto/crypto.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/crypto/base64.h"
#include "core/fs/file.h"
#include "core/log/log.h"

namespace kel::util {

namespace {

// ---- digests ------------------------------------------------------------------

std::string repeat_digest(const EVP_MD* md, const std::string& data, uint64_t count) {
    // EVP_MAX_MD_SIZE fits every digest used here, so one buffer serves all four algorithms;
    // `length` is set by the first pass and stays the same on each later pass.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest at any pass gives an empty string rather than a partial chain.
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
        return {};
    }
    // Starting at 1 makes count 0 and count 1 both a single pass; count 3 digests the data, then
    // digests that digest twice more.
    for (uint64_t pass = 1; pass < count; ++pass) {
        unsigned char next[EVP_MAX_MD_SIZE];
        if (EVP_Digest(digest, length, next, &length, md, nullptr) != 1) {
            return {};
        }
        // Going through `next` keeps the input and output buffers of EVP_Digest apart.
        std::memcpy(digest, next, length);
    }
    return std::string(reinterpret_cast<char*>(digest), length);
}

// ---- DES ----------------------------------------------------------------------

constexpr size_t kDesBlock = 8;

// The key schedules of one DES or triple-DES operation.
struct DesKeys {
    // All three schedules are always set up, even for single DES, where only k1 is read.
    DES_key_schedule k1;
    DES_key_schedule k2;
    DES_key_schedule k3;
    // Set only for keys longer than 8 bytes; des_block consults it in ECB only.
    bool triple = false;

    explicit DesKeys(const std::string& key) {
        DES_cblock pieces[3];
        // Zeroing first makes short pieces zero-filled: a 5-byte key becomes its 5 bytes followed
        // by three zeros.
        std::memset(pieces, 0, sizeof(pieces));
        const size_t length = key.size();
        std::memcpy(pieces[0], key.data(), std::min<size_t>(length, 8));
        if (length > 8) {
            triple = true;
            std::memcpy(pieces[1], key.data() + 8, std::min<size_t>(length - 8, 8));
            if (length > 16) {
                std::memcpy(pieces[2], key.data() + 16, std::min<size_t>(length - 16, 8));
            } else {
                // A 9..16 byte key reuses the first piece as the third, giving two-key EDE.
                // Example: a 12-byte key becomes bytes 0-7, then bytes 8-11 plus four zeros, then
                // bytes 0-7 again.
                std::memcpy(pieces[2], pieces[0], sizeof(DES_cblock));
            }
        }
        // The unchecked setter skips OpenSSL's parity and weak-key checks, so every key string
        // yields a schedule.
        DES_set_key_unchecked(&pieces[0], &k1);
        DES_set_key_unchecked(&pieces[1], &k2);
        DES_set_key_unchecked(&pieces[2], &k3);
        // The raw key bytes are wiped once scheduled; the destructor wipes the schedules
        // themselves.
        OPENSSL_cleanse(pieces, sizeof(pieces));
    }
    ~DesKeys() {
        OPENSSL_cleanse(&k1, sizeof(k1));
        OPENSSL_cleanse(&k2, sizeof(k2));
        OPENSSL_cleanse(&k3, sizeof(k3));
    }
    // Copying is deleted so the schedules live in one place and are wiped exactly once.
    DesKeys(const DesKeys&) = delete;
    DesKeys& operator=(const DesKeys&) = delete;
};

// One 8-byte block in either direction. ECB: triple DES for long keys, else
// single DES under k1. CBC: single DES under k1 chained on `vector`.
void des_block(DesKeys& keys, int work_mode, unsigned char* vector, const unsigned char* in,
               unsigned char* out, int direction) {
    // Working on local copies means `out` is written only at the end, so a caller may pass the
    // same buffer for `in` and `out`.
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, in, kDesBlock);
    if (work_mode == Crypto::kCbc) {
        if (direction == DES_ENCRYPT) {
            for (size_t i = 0; i < kDesBlock; ++i) {
                input[i] ^= vector[i];
            }
            DES_ecb_encrypt(&input, &output, &keys.k1, DES_ENCRYPT);
            // The cipher block becomes the vector chained into the next block.
            std::memcpy(vector, output, kDesBlock);
        } else {
            DES_ecb_encrypt(&input, &output, &keys.k1, DES_DECRYPT);
            for (size_t i = 0; i < kDesBlock; ++i) {
                output[i] ^= vector[i];
            }
            // Decryption chains on the incoming cipher block, taken from `in` before `out` is
            // written.
            std::memcpy(vector, in, kDesBlock);
        }
    } else if (keys.triple) {
        // Triple DES runs only in ECB; the CBC branch above always uses k1 alone, whatever the key
        // length.
        DES_ecb3_encrypt(&input, &output, &keys.k1, &keys.k2, &keys.k3, direction);
    } else {
        DES_ecb_encrypt(&input, &output, &keys.k1, direction);
    }
    std::memcpy(out, output, kDesBlock);
}

// The chaining vector: the first 8 bytes of `iv`, zero-filled when shorter.
void load_vector(const std::string& iv, unsigned char* vector) {
    std::memset(vector, 0, kDesBlock);
    // ECB callers pass an empty iv, and des_block never reads the vector outside CBC.
    std::memcpy(vector, iv.data(), std::min(iv.size(), kDesBlock));
}

// ---- RSA ----------------------------------------------------------------------

struct BioFree {
    // BIO_free_all also frees any BIOs chained after this one.
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct RsaFree {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// The begin marker of a PEM SubjectPublicKeyInfo public key (26 characters).
// Never destroyed: calls still running on other threads during exit read it.
const std::string& spki_marker() {
    static const auto* marker = new std::string("-----BEGIN PUBLIC KEY-----");
    return *marker;
}

// Loads the key named by `key` (PEM text, or a file name when `key_is_file`)
// and maps the padding mode to OpenSSL's number. Logs a warning on failure.
bool inner_rsa_helper(const std::string& key, bool key_is_file, bool is_public, int padding,
                      RsaPtr& rsa, int& rsa_padding) {
    BioPtr bio;
    std::string text;
    if (key_is_file) {
        // The file BIO lets the PEM readers parse the key straight from disk; the text is read a
        // second time only for public keys, where its first line picks the reader.
        bio.reset(BIO_new(BIO_s_file()));
        if (!bio) {
            KEL_LOG_WARN << "rsa new_mem_buf failed";
            return false;
        }
        if (BIO_read_filename(bio.get(), key.c_str()) <= 0) {
            KEL_LOG_WARN << "rsa read_filename failed";
            return false;
        }
        if (is_public) {
            try {
                // Only the start of this text is inspected, to choose between the
                // SubjectPublicKeyInfo and PKCS #1 readers; the key itself is parsed from the BIO.
                text = File::read_all_text(Path(key));
            } catch (const std::exception&) {
                text.clear();  // the PEM reader below reports the failure
            }
        }
    } else {
        // A length of -1 makes OpenSSL take the length from the terminating NUL; the memory BIO
        // reads `key`'s buffer in place for the duration of this call.
        bio.reset(BIO_new_mem_buf(key.c_str(), -1));
        if (!bio) {
            KEL_LOG_WARN << "rsa new_mem_buf failed";
            return false;
        }
    }

    if (!is_public) {
        // OpenSSL's private-key PEM reader accepts both PKCS #1 and PKCS #8, so no marker test is
        // needed here.
        rsa.reset(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr));
    } else {
        const std::string& pem = key_is_file ? text : key;
        // compare limited to the marker's length also works on shorter text and simply does not
        // match. An empty or unreadable file therefore goes to the PKCS #1 reader, whose failure
        // is logged below.
        if (pem.compare(0, spki_marker().size(), spki_marker()) == 0) {
            rsa.reset(PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        } else {
            rsa.reset(PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr));
        }
    }
    if (!rsa) {
        KEL_LOG_WARN << "rsa nullptr, because bio read rsa_key failed";
        return false;
    }

    // Mode 3 becomes OAEP and 5 becomes none; every other value, including the DES modes 0, 1 and
    // 2, becomes PKCS #1 v1.5.
    switch (padding) {
    case Crypto::kNoPadding:
        rsa_padding = RSA_NO_PADDING;
        break;
    case Crypto::kOaepPadding:
        rsa_padding = RSA_PKCS1_OAEP_PADDING;
        break;
    default:
        rsa_padding = RSA_PKCS1_PADDING;
        break;
    }
    return true;
}

using RsaOperation = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

std::string rsa_run(const std::string& data, const std::string& key, bool key_is_file,
                    bool is_public, int padding, RsaOperation operation, const char* name) {
    // Empty data returns before any key is loaded, so nothing is logged for it.
    if (data.empty()) {
        return {};
    }
    RsaPtr rsa;
    int rsa_padding = RSA_PKCS1_PADDING;
    if (!inner_rsa_helper(key, key_is_file, is_public, padding, rsa, rsa_padding)) {
        return {};
    }
    // RSA_size is the modulus length in bytes, the most any of the four operations writes; for
    // example, 256 for a 2048-bit key.
    std::string out(static_cast<size_t>(RSA_size(rsa.get())) + 1, '\0');
    const int length = operation(static_cast<int>(data.size()),
                                 reinterpret_cast<const unsigned char*>(data.data()),
                                 reinterpret_cast<unsigned char*>(&out[0]), rsa.get(), rsa_padding);
    if (length < 0) {
        // Never hand the input back: callers would send it as if it were the result.
        KEL_LOG_WARN << "rsa " << name << " failed";
        return {};
    }
    // Cuts the buffer to the bytes actually written, which after decryption is usually fewer than
    // the modulus size.
    out.resize(static_cast<size_t>(length));
    return out;
}

// ---- AES ----------------------------------------------------------------------

constexpr size_t kAesBlock = 16;

bool aes_key_length_ok(const std::string& key) {
    // Checked before scheduling, so a bad length returns empty without reaching OpenSSL.
    return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

// Schedules `key` (`bits` long) for `mode`, AES_ENCRYPT or AES_DECRYPT.
bool set_aes_key(const unsigned char* key, int bits, int mode, AES_KEY* aes) {
    const int rc = mode == AES_ENCRYPT ? AES_set_encrypt_key(key, bits, aes)
                                       : AES_set_decrypt_key(key, bits, aes);
    // The OpenSSL set-key functions return a negative value for a refused key or bit count.
    return rc >= 0;
}

// AES-ECB in `mode` over `size` bytes (whole blocks); empty when the key is refused.
std::string aes_ecb(const std::string& key, const char* data, size_t size, int mode) {
    AES_KEY aes;
    if (!set_aes_key(reinterpret_cast<const unsigned char*>(key.data()),
                     static_cast<int>(key.size() * 8), mode, &aes)) {
        return {};
    }
    std::string out(size, '\0');
    // Callers pass a multiple of 16 (aes_encrypt pads up, aes_decrypt rounds down); the loop
    // itself does not check `size`.
    for (size_t offset = 0; offset < size; offset += kAesBlock) {
        AES_ecb_encrypt(reinterpret_cast<const unsigned char*>(data) + offset,
                        reinterpret_cast<unsigned char*>(&out[0]) + offset, &aes, mode);
    }
    // Wipes the expanded key from the stack once every block is done.
    OPENSSL_cleanse(&aes, sizeof(aes));
    return out;
}

// AES-128-CBC in `mode`; 0, or -1 when the key is refused.
int aes_cbc(const unsigned char* in, size_t length, const unsigned char* key, unsigned char* ivec,
            unsigned char* out, int mode) {
    AES_KEY aes;
    if (!set_aes_key(key, 128, mode, &aes)) {
        return -1;
    }
    // The output is `length` rounded up to 16 bytes, and ivec is left holding the last cipher
    // block, so a following call continues the same chain.
    AES_cbc_encrypt(in, out, length, &aes, ivec, mode);
    OPENSSL_cleanse(&aes, sizeof(aes));
    return 0;
}

}  // namespace

// ---- Crypto::Base64 -----------------------------------------------------------

std::string Crypto::Base64::encode(const std::string& data) {
    // Fixed to the standard alphabet without line breaks, the same form encrypt_special produces.
    return ::kel::util::Base64::encode(data, ::kel::util::Base64::kStandard, false);
}

std::string Crypto::Base64::decode(const std::string& text) {
    return ::kel::util::Base64::decode(text, ::kel::util::Base64::kStandard);
}

// ---- digests ------------------------------------------------------------------

std::string Crypto::to_hex_string(const std::string& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (const unsigned char c : data) {
        // High nibble first: byte 0x3a becomes "3a".
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0f];
    }
    return hex;
}

std::string Crypto::md5(const std::string& data, uint64_t count) {
    return repeat_digest(EVP_md5(), data, count);
}

std::string Crypto::sha1(const std::string& data, uint64_t count) {
    return repeat_digest(EVP_sha1(), data, count);
}

std::string Crypto::sha256(const std::string& data, uint64_t count) {
    return repeat_digest(EVP_sha256(), data, count);
}

std::string Crypto::sha512(const std::string& data, uint64_t count) {
    return repeat_digest(EVP_sha512(), data, count);
}

std::string Crypto::pbkdf2(const std::string& password, const std::string& salt, int iterations,
                           int key_length) {
    // A zero or negative length returns before the output buffer is sized.
    if (key_length <= 0) {
        return {};
    }
    std::string key(static_cast<size_t>(key_length), '\0');
    // A failure reported by OpenSSL gives an empty string instead of the zero-filled buffer.
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()),
                               static_cast<int>(salt.size()), iterations, key_length,
                               reinterpret_cast<unsigned char*>(&key[0])) != 1) {
        return {};
    }
    return key;
}

// ---- DES ----------------------------------------------------------------------

std::string Crypto::des_encrypt(const std::string& data, const std::string& key, int padding) {
    return des_encrypt_base(data, key, kEcb, std::string(), padding);
}

std::string Crypto::des_encrypt_cbc(const std::string& data, const std::string& key,
                                    const std::string& iv, int padding) {
    return des_encrypt_base(data, key, kCbc, iv, padding);
}

std::string Crypto::des_decrypt(const std::string& data, const std::string& key, int padding,
                                bool strip) {
    return des_decrypt_base(data, key, kEcb, std::string(), padding, strip);
}

std::string Crypto::des_decrypt_cbc(const std::string& data, const std::string& key,
                                    const std::string& iv, int padding, bool strip) {
    return des_decrypt_base(data, key, kCbc, iv, padding, strip);
}

std::string Crypto::des_encrypt_base(const std::string& data, const std::string& key,
                                     int work_mode, const std::string& iv, int padding) {
    // Empty data and unknown work modes give an empty result, so empty input never produces a lone
    // padding block.
    if (data.empty() || (work_mode != kEcb && work_mode != kCbc)) {
        return {};
    }
    unsigned char vector[kDesBlock];
    load_vector(iv, vector);
    DesKeys keys(key);

    // Example: 13 bytes give whole = 8 and an output of 16 bytes; 16 bytes give whole = 16 and an
    // output of 24, whose last block is pure padding.
    const size_t whole = data.size() / kDesBlock * kDesBlock;
    std::string out(whole + kDesBlock, '\0');
    auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* result = reinterpret_cast<unsigned char*>(&out[0]);
    for (size_t offset = 0; offset < whole; offset += kDesBlock) {
        des_block(keys, work_mode, vector, in + offset, result + offset, DES_ENCRYPT);
    }

    // The final block: eight 0x08 bytes after whole blocks (every mode), else the
    // remaining bytes padded with zeros (mode 0, and modes that are not DES
    // paddings) or with the pad count (modes 1 and 2).
    unsigned char last[kDesBlock];
    const size_t rest = data.size() - whole;
    if (rest == 0) {
        std::memset(last, 0x08, kDesBlock);
    } else {
        // For 13 bytes, rest = 5: modes 1 and 2 fill the last three bytes with 3, and mode 0 fills
        // them with zeros.
        const unsigned char pad =
            (padding == kPkcs5Padding || padding == kPkcs7Padding) ? kDesBlock - rest : 0;
        std::memset(last, pad, kDesBlock);
        std::memcpy(last, in + whole, rest);
    }
    // The final block goes through des_block like the others, so in CBC it is chained on the
    // previous cipher block.
    des_block(keys, work_mode, vector, last, result + whole, DES_ENCRYPT);
    return out;
}

std::string Crypto::des_decrypt_base(const std::string& data, const std::string& key,
                                     int work_mode, const std::string& iv, int padding,
                                     bool strip) {
    if (data.empty() || (work_mode != kEcb && work_mode != kCbc)) {
        return {};
    }
    unsigned char vector[kDesBlock];
    load_vector(iv, vector);
    DesKeys keys(key);

    const size_t whole = data.size() / kDesBlock * kDesBlock;
    // The output keeps the input's length, trailing piece included, until padding is stripped.
    std::string out(data.size(), '\0');
    auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* result = reinterpret_cast<unsigned char*>(&out[0]);
    for (size_t offset = 0; offset < whole; offset += kDesBlock) {
        des_block(keys, work_mode, vector, in + offset, result + offset, DES_DECRYPT);
    }
    // A trailing piece (never produced by the encryption) is decrypted zero-filled
    // and cut back to its length.
    if (const size_t rest = data.size() - whole) {
        unsigned char piece[kDesBlock] = {};
        unsigned char plain[kDesBlock];
        std::memcpy(piece, in + whole, rest);
        des_block(keys, work_mode, vector, piece, plain, DES_DECRYPT);
        std::memcpy(result + whole, plain, rest);
    }

    if (strip) {
        if (padding == kZeroPadding) {
            const size_t end = out.find_last_not_of('\0');
            // find_last_not_of gives npos for all-zero text, and then one zero byte is kept;
            // otherwise everything after the last non-zero byte goes.
            out.resize(end == std::string::npos ? 1 : end + 1);
        } else if (padding == kPkcs5Padding || padding == kPkcs7Padding) {
            const size_t count = static_cast<unsigned char>(out.back());
            // Only the last byte decides: a last byte of 3 removes three bytes, and a value
            // outside 1..8, or larger than the text, removes nothing.
            if (count >= 1 && count <= kDesBlock && count <= out.size()) {
                out.resize(out.size() - count);
            }
        }
    }
    return out;
}

// ---- RSA ----------------------------------------------------------------------

std::string Crypto::rsa_encrypt(const std::string& data, const std::string& key, bool key_is_file,
                                bool is_public, int padding) {
    // The public flag picks both the OpenSSL function and the name used in the failure warning.
    return rsa_run(data, key, key_is_file, is_public, padding,
                   is_public ? &RSA_public_encrypt : &RSA_private_encrypt,
                   is_public ? "public_encrypt" : "private_encrypt");
}

std::string Crypto::rsa_decrypt(const std::string& data, const std::string& key, bool key_is_file,
                                bool is_public, int padding) {
    return rsa_run(data, key, key_is_file, is_public, padding,
                   is_public ? &RSA_public_decrypt : &RSA_private_decrypt,
                   is_public ? "public_decrypt" : "private_decrypt");
}

void Crypto::generate_rsa_key(std::string& public_key, std::string& private_key) {
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO
    // is freed.
    auto read_bio = [](BIO* bio) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
    };

    RsaPtr rsa(RSA_new());
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> exponent(BN_new(), &BN_free);
    // On any failure the function returns with both output strings as the caller left them.
    if (!rsa || !exponent || BN_set_word(exponent.get(), RSA_3) != 1 ||
        RSA_generate_key_ex(rsa.get(), 2048, exponent.get(), nullptr) != 1) {
        KEL_LOG_WARN << "rsa generate key failed";
        return;
    }
    BioPtr private_bio(BIO_new(BIO_s_mem()));
    BioPtr public_bio(BIO_new(BIO_s_mem()));
    if (!private_bio || !public_bio ||
        PEM_write_bio_RSAPrivateKey(private_bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1 ||
        PEM_write_bio_RSAPublicKey(public_bio.get(), rsa.get()) != 1) {
        KEL_LOG_WARN << "rsa write key failed";
        return;
    }
    private_key = read_bio(private_bio.get());
    public_key = read_bio(public_bio.get());
}

// ---- AES ----------------------------------------------------------------------

std::string Crypto::aes_encrypt(const std::string& key, const std::string& data) {
    if (data.empty() || !aes_key_length_ok(key)) {
        return {};
    }
    std::string padded = data;
    // Rounds up with zero bytes: 20 bytes become 32, while 16 bytes stay 16, so no extra block is
    // added.
    padded.resize((data.size() + kAesBlock - 1) / kAesBlock * kAesBlock, '\0');
    return aes_ecb(key, padded.data(), padded.size(), AES_ENCRYPT);
}

std::string Crypto::aes_decrypt(const std::string& key, const std::string& data) {
    if (data.empty() || !aes_key_length_ok(key)) {
        return {};
    }
    // Rounds down: 40 bytes decrypt only the first 32, and an input under 16 bytes gives an empty
    // result.
    return aes_ecb(key, data.data(), data.size() / kAesBlock * kAesBlock, AES_DECRYPT);
}

int Crypto::aes_encrypt_cbc(const unsigned char* in, size_t length, const unsigned char* key,
                            unsigned char* ivec, unsigned char* out) {
    // The key is always read as 128 bits, so `key` must hold 16 bytes.
    return aes_cbc(in, length, key, ivec, out, AES_ENCRYPT);
}

int Crypto::aes_decrypt_cbc(const unsigned char* in, size_t length, const unsigned char* key,
                            unsigned char* ivec, unsigned char* out) {
    return aes_cbc(in, length, key, ivec, out, AES_DECRYPT);
}

}  // namespace kel::util
