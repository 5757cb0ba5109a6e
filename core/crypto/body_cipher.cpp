/*
 * Provides the framework's text cipher for bodies and configuration values. A key settled once per
 * process feeds Crypto's single-DES ECB with count padding, and the cipher bytes travel as
 * standard Base64 without line breaks. encrypt_special and the first decrypt_special are plain
 * compositions of Base64 and Crypto. The checked decrypt_special first rejects any text that would
 * not round-trip, so only text encrypt_special could have produced reaches the decryption and its
 * padding check.
 */
#include "core/crypto/body_cipher.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto/base64.h"
#include "core/crypto/crypto.h"
#include "core/log/log.h"

namespace kel::util {

namespace {

constexpr size_t kKeyLength = 8;
constexpr const char* kKeyVariable = "KEL_SPECIAL_KEY";

// The key, settled once on the first call (thread-safe static initialisation).
const std::string& special_key() {
    // The lambda runs once per process, so a later change to the environment variable has no
    // effect.
    static const std::string key = [] {
        // The default every peer shares unless configured otherwise.
        const char default_key[kKeyLength + 1] = {'k', '3', 'L', '#', 'r', 'P', 'c', '8', '\0'};
        const char* configured = std::getenv(kKeyVariable);
        if (configured != nullptr) {
            // A value of any other length, including an empty one, falls back to the default key
            // with a warning that names the variable but not its value.
            if (std::strlen(configured) == kKeyLength) {
                return std::string(configured, kKeyLength);
            }
            KEL_LOG_WARN << kKeyVariable << " ignored: the key must be exactly " << kKeyLength
                         << " bytes; the default key applies";
        }
        return std::string(default_key, kKeyLength);
    }();
    return key;
}

}  // namespace

std::string encrypt_special(const std::string& text) {
    return Base64::encode(Crypto::des_encrypt(text, special_key(), Crypto::kPkcs5Padding),
                          Base64::kStandard, false);
}

std::string decrypt_special(const std::string& text) {
    return Crypto::des_decrypt(Base64::decode(text, Base64::kStandard), special_key(),
                               Crypto::kPkcs5Padding, true);
}

bool decrypt_special(const std::string& text, std::string& out) {
    out.clear();
    if (text.empty()) {
        return true;  // what an empty text enciphers to
    }
    const std::string raw = Base64::decode(text, Base64::kStandard);
    // Re-encoding must reproduce the input exactly, so this rejects what the lenient decoder
    // tolerates: missing padding, line breaks or characters outside the alphabet. A raw length of
    // 16 (two blocks) passes; 12 does not.
    if (raw.empty() || raw.size() % 8 != 0 || Base64::encode(raw, Base64::kStandard, false) != text) {
        return false;
    }
    // strip is false so the padding is verified below rather than removed unchecked.
    std::string plain = Crypto::des_decrypt(raw, special_key(), Crypto::kPkcs5Padding, false);
    if (plain.size() != raw.size()) {
        return false;
    }
    const unsigned char pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > 8) {
        return false;
    }
    // Example: a last byte of 3 requires the final three bytes all to equal 3.
    for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != pad) {
            return false;
        }
    }
    plain.resize(plain.size() - pad);
    out = std::move(plain);
    return true;
}

}  // namespace kel::util
