/*
 * Encodes and decodes Base64 in the standard and URL-safe alphabets, optionally breaking the
 * encoded text with CRLF every 76 characters. Both encode overloads share one core that writes a
 * NUL-terminated result, and both decode overloads go through decode_into, which skips CR and LF
 * and stops a group at "=". Decoding never rejects input: characters outside the alphabet give 0
 * bits. The string decode pads a length that is not a multiple of four with "=" first.
 */
#include "core/crypto/base64.h"

#include <array>

namespace kel::util {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 19 groups of 4 characters make a 76-character line.
constexpr int kGroupsPerLine = 19;  // 76 characters

// Every byte outside the alphabet, "=" included, decodes as 0.
constexpr std::array<unsigned char, 256> make_decode_table(const char* alphabet) {
    // Value-initialised, so every byte not in the alphabet maps to 0.
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
    return table;
}

constexpr std::array<unsigned char, 256> kStandardDecode = make_decode_table(kStandardAlphabet);
constexpr std::array<unsigned char, 256> kUrlSafeDecode = make_decode_table(kUrlSafeAlphabet);

const char* alphabet_of(Base64::Base64Mode mode) {
    return mode == Base64::kStandard ? kStandardAlphabet : kUrlSafeAlphabet;
}

const std::array<unsigned char, 256>& decode_table_of(Base64::Base64Mode mode) {
    return mode == Base64::kStandard ? kStandardDecode : kUrlSafeDecode;
}

// Decodes `text` with `limit` as the most characters to consume (CR and LF count
// one each, every group four). Reads never pass `limit` characters.
size_t decode_into(const char* text, size_t limit, unsigned char* out,
                   Base64::Base64Mode mode) {
    // Example "TWE=": 'T' = 19 and 'W' = 22 give (19 << 2) | (22 >> 4) = 77 ('M'); 'E' = 4 gives
    // (22 << 4) | 1, whose low byte is 0x61 ('a'). The "=" at position 3 ends the group, yielding
    // "Ma".
    const auto& table = decode_table_of(mode);
    size_t pos = 0;
    size_t consumed = 0;
    size_t written = 0;
    while (consumed < limit) {
        const char c = text[pos];
        // Line breaks use up the limit one character each, but they do not break up a group.
        if (c == '\r' || c == '\n') {
            ++pos;
            ++consumed;
            continue;
        }
        // A trailing group shorter than four characters is dropped.
        if (consumed + 4 > limit) {
            break;
        }
        consumed += 4;
        const unsigned char v0 = table[static_cast<unsigned char>(text[pos])];
        const unsigned char v1 = table[static_cast<unsigned char>(text[pos + 1])];
        out[written++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        if (text[pos + 2] == '=') {
            pos += 2;  // the walk goes on at the "="
            continue;
        }
        const unsigned char v2 = table[static_cast<unsigned char>(text[pos + 2])];
        out[written++] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
        if (text[pos + 3] == '=') {
            pos += 3;
            continue;
        }
        const unsigned char v3 = table[static_cast<unsigned char>(text[pos + 3])];
        out[written++] = static_cast<unsigned char>((v2 << 6) | v3);
        pos += 4;
    }
    return written;
}

}  // namespace

// Excludes the terminating NUL. Example: 100 bytes give 34 groups = 136 characters, plus one CRLF
// (100 / 3 / 19 = 1), so 138. 57 bytes give 76 + 2, because encode also breaks after the last full
// line.
size_t Base64::encoded_size(size_t length, bool line_breaks) {
    const size_t groups = (length + 2) / 3;
    size_t size = groups * 4;
    if (line_breaks) {
        size += (length / 3 / kGroupsPerLine) * 2;
    }
    return size;
}

// `out` needs encoded_size() + 1 bytes for the NUL; the returned count excludes the NUL.
int Base64::encode(const unsigned char* data, int length, char* out, Base64Mode mode,
                   bool line_breaks) {
    const char* alphabet = alphabet_of(mode);
    char* p = out;
    int groups_on_line = 0;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (static_cast<unsigned>(data[i]) << 16) |
                           (static_cast<unsigned>(data[i + 1]) << 8) | data[i + 2];
        *p++ = alphabet[(v >> 18) & 0x3f];
        *p++ = alphabet[(v >> 12) & 0x3f];
        *p++ = alphabet[(v >> 6) & 0x3f];
        *p++ = alphabet[v & 0x3f];
        // The break follows every 19th full group, including the last one when the count is a
        // multiple of 19.
        if (line_breaks && ++groups_on_line == kGroupsPerLine) {
            *p++ = '\r';
            *p++ = '\n';
            groups_on_line = 0;
        }
    }
    // One or two leftover bytes give two or three characters, padded with "=" to four.
    const int rest = length - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned>(data[i]) << 16;
        *p++ = alphabet[(v >> 18) & 0x3f];
        *p++ = alphabet[(v >> 12) & 0x3f];
        *p++ = '=';
        *p++ = '=';
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned>(data[i]) << 16) |
                           (static_cast<unsigned>(data[i + 1]) << 8);
        *p++ = alphabet[(v >> 18) & 0x3f];
        *p++ = alphabet[(v >> 12) & 0x3f];
        *p++ = alphabet[(v >> 6) & 0x3f];
        *p++ = '=';
    }
    *p = '\0';
    return static_cast<int>(p - out);
}

std::string Base64::encode(const std::string& data, Base64Mode mode, bool line_breaks) {
    if (data.empty()) {
        return std::string();
    }
    std::string out(encoded_size(data.size(), line_breaks), '\0');
    // std::string keeps room for the terminating NUL that encode writes.
    const int n = encode(reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()), out.data(), mode, line_breaks);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Example "TWE": remainder 3, padded to "TWE====" with limit 3 + 4 - 3 = 4, so only "TWE=" is
// read; 3 bytes are reserved and the result is cut to the 2 decoded.
std::string Base64::decode(const std::string& text, Base64Mode mode) {
    if (text.empty()) {
        return std::string();
    }
    const size_t remainder = text.size() % 4;
    std::string padded;
    const std::string* source = &text;
    size_t limit = text.size();
    if (remainder != 0) {
        padded.reserve(text.size() + 4);
        padded = text;
        padded.append("====");
        source = &padded;
        limit = text.size() + 4 - remainder;
    }
    std::string out(limit / 4 * 3, '\0');
    const size_t n = decode_into(source->data(), limit,
                                 reinterpret_cast<unsigned char*>(out.data()), mode);
    out.resize(n);
    return out;
}

// `out` needs room for the decoded bytes plus a NUL; a length below 1 writes only the NUL.
int Base64::decode(const char* text, int length, unsigned char* out, Base64Mode mode) {
    if (length < 1) {
        out[0] = '\0';
        return 0;
    }
    const size_t n = decode_into(text, static_cast<size_t>(length), out, mode);
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace kel::util
