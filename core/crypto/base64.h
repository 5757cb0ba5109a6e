#pragma once

#include <string>

namespace kel::util {

// Base64 encoder and lenient decoder. Mode 0 is the standard alphabet of RFC 4648
// with "=" padding; any other mode uses the URL-safe alphabet ("-" and "_").
// Stateless; callable from any thread.
class Base64 {
public:
    enum Base64Mode { kStandard = 0, kUrlSafe = 1 };

    // Encoded text; with `line_breaks` a CR LF follows every 76 characters
    // (every 19 whole groups). Empty input gives an empty text.
    static std::string encode(const std::string& data, Base64Mode mode = kStandard,
                              bool line_breaks = false);
    static std::string encode(const std::string& data, int mode, bool line_breaks = false) {
        return encode(data, static_cast<Base64Mode>(mode), line_breaks);
    }

    // Writes the text and a terminating NUL to `out` (the caller provides room,
    // see encoded_size) and returns the number of characters, NUL not counted.
    static int encode(const unsigned char* data, int length, char* out,
                      Base64Mode mode = kStandard, bool line_breaks = false);
    static int encode(const unsigned char* data, int length, char* out, int mode,
                      bool line_breaks = false) {
        return encode(data, length, out, static_cast<Base64Mode>(mode), line_breaks);
    }

    // Decoded bytes. Missing padding is tolerated, CR and LF are skipped and
    // characters outside the alphabet count as 0; nothing is rejected.
    static std::string decode(const std::string& text, Base64Mode mode = kStandard);
    static std::string decode(const std::string& text, int mode) {
        return decode(text, static_cast<Base64Mode>(mode));
    }

    // Writes the bytes and a terminating NUL to `out` (room for length / 4 * 3 + 1
    // bytes) and returns the number of bytes, NUL not counted.
    static int decode(const char* text, int length, unsigned char* out,
                      Base64Mode mode = kStandard);
    static int decode(const char* text, int length, unsigned char* out, int mode) {
        return decode(text, length, out, static_cast<Base64Mode>(mode));
    }

    // Characters `encode` writes for `length` bytes, NUL not counted.
    static size_t encoded_size(size_t length, bool line_breaks);
};

}  // namespace kel::util
