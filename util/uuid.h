#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::util {

// UUIDs from the platform library (libuuid) and their text forms. Reentrant.

// Writes the 36-character text of the 16 bytes into `out`; returns its length.
size_t uuid_to_string(const unsigned char (&uuid)[16], std::string& out);
// Fills the bytes with a new UUID; when `out` is given also writes its text and
// returns the text length, else returns 0.
size_t create_uuid(unsigned char (&uuid)[16], std::string* out = nullptr);
// The text form of a new UUID.
std::string generate_uuid_string();

namespace Internals {
// 0-9, a-f and A-F to their values; every other character to 255.
uint8_t unhex(char c);
}  // namespace Internals

// A 16-byte UUID value in the order its text form writes the bytes.
class UUID {
public:
    // The nil UUID (16 zero bytes).
    UUID() noexcept : m_data{} {}
    // Parses a text form: "-", "{" and "}" are skipped anywhere, hex digits are
    // taken in pairs, parsing ends after 16 bytes, missing bytes are 0. Raises
    // ArgumentException "Invalid UUID string: <text>" on a character that is not
    // a hex digit.
    explicit UUID(const std::string& text);

    // 36 characters, lower-case hex in groups of 8, 4, 4, 4 and 12.
    std::string string() const;

    // A new time-based UUID.
    static UUID sequential();
    // A new random UUID.
    static UUID random();

    void swap(UUID& other) noexcept;

    const uint8_t* data() const noexcept { return m_data; }
    bool operator==(const UUID& other) const noexcept;
    bool operator!=(const UUID& other) const noexcept { return !(*this == other); }

private:
    uint8_t m_data[16];
};

void swap(UUID& a, UUID& b) noexcept;

}  // namespace kel::util
