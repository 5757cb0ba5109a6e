#pragma once

// MySQL packets as a server writes them, for tests that feed a codec or a
// channel by hand.

#include <cstdint>
#include <string>

namespace kel_test {

// One packet: 3-byte little-endian length, sequence id, payload.
inline std::string mysql_packet(const std::string& payload, uint8_t seq) {
    std::string out;
    const auto n = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>(seq));
    return out + payload;
}

// An OK packet; its affected-rows count tells replies apart.
inline std::string mysql_ok_packet(uint8_t seq, uint8_t affected) {
    return mysql_packet(std::string("\x00", 1) + static_cast<char>(affected) + std::string("\x00\x02\x00\x00\x00", 5),
                        seq);
}

}  // namespace kel_test
