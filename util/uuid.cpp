/*
 * Wraps libuuid to generate UUIDs and print them, and implements the UUID value type's parser,
 * printer, swap and equality over its 16 bytes. The constructor skips separators, pairs hex digits
 * into bytes until 16 are filled, and throws on a bad pair. string() writes the canonical
 * lower-case form that the constructor reads back.
 */
#include "util/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

#include "core/exception/exception.h"

namespace kel::util {

size_t uuid_to_string(const unsigned char (&uuid)[16], std::string& out) {
    // uuid_unparse writes 36 characters plus a terminating NUL, so 37 are needed; only the 36 are
    // kept.
    char text[37];
    ::uuid_unparse(uuid, text);
    out.assign(text, 36);
    return out.size();
}

size_t create_uuid(unsigned char (&uuid)[16], std::string* out) {
    ::uuid_generate(uuid);
    if (out == nullptr) {
        return 0;
    }
    return uuid_to_string(uuid, *out);
}

std::string generate_uuid_string() {
    unsigned char uuid[16];
    std::string text;
    create_uuid(uuid, &text);
    return text;
}

namespace Internals {

uint8_t unhex(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    // The 255 marker cannot clash with a real digit value, whose range is 0 to 15.
    return 255;
}

}  // namespace Internals

// m_data{} zeroes all 16 bytes, so bytes missing from a short text stay 0.
UUID::UUID(const std::string& text) : m_data{} {
    size_t index = 0;
    bool have_high = false;
    char high = 0;
    for (char c : text) {
        if (c == '-' || c == '{' || c == '}') {
            continue;
        }
        // The first character of a pair is only kept here. It is checked together with its
        // partner, so an unpaired last character is neither checked nor used.
        if (!have_high) {
            high = c;
            have_high = true;
            continue;
        }
        const uint8_t hi = Internals::unhex(high);
        const uint8_t lo = Internals::unhex(c);
        if (hi == 255 || lo == 255) {
            KEL_THROW(ArgumentException("Invalid UUID string: " + text));
        }
        m_data[index++] = static_cast<uint8_t>((hi << 4) | lo);
        have_high = false;
        // Stopping at 16 bytes means anything after them is never read, even invalid characters.
        if (index == sizeof(m_data)) {
            break;
        }
    }
}

std::string UUID::string() const {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof(m_data); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kHex[m_data[i] >> 4]);
        text.push_back(kHex[m_data[i] & 0x0f]);
    }
    return text;
}

UUID UUID::sequential() {
    UUID id;
    ::uuid_generate_time(id.m_data);
    return id;
}

UUID UUID::random() {
    UUID id;
    ::uuid_generate_random(id.m_data);
    return id;
}

void UUID::swap(UUID& other) noexcept {
    uint8_t tmp[16];
    // The bytes are exchanged through a temporary array with three copies.
    std::memcpy(tmp, m_data, sizeof(tmp));
    std::memcpy(m_data, other.m_data, sizeof(tmp));
    std::memcpy(other.m_data, tmp, sizeof(tmp));
}

bool UUID::operator==(const UUID& other) const noexcept {
    return std::memcmp(m_data, other.m_data, sizeof(m_data)) == 0;
}

void swap(UUID& a, UUID& b) noexcept { a.swap(b); }

}  // namespace kel::util
