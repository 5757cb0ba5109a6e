#pragma once

#include <string>

namespace kel::util {

// The framework's built-in text cipher for message bodies and enciphered
// configuration values: single DES in ECB (padding mode 1) under an 8-byte key,
// carried as standard Base64 without line breaks.
//
// The key is a setting: the environment variable KEL_SPECIAL_KEY (exactly 8
// bytes), read once on first use; without it the framework's default key
// applies, so every process that exchanges enciphered bodies must agree on it.
// The key is never logged. Reentrant; callable from any thread.
std::string encrypt_special(const std::string& text);

// Reverses `encrypt_special`: Base64-decodes, decrypts and removes the padding.
std::string decrypt_special(const std::string& text);
// The same for text from outside: false (and `out` empty) unless `text` is
// empty (an enciphered empty text) or canonical Base64 of whole DES blocks
// whose last block ends in valid padding.
bool decrypt_special(const std::string& text, std::string& out);

}  // namespace kel::util
