#pragma once

// MySQL packets as a server writes them, for tests that feed a codec or a
// channel by hand.

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "rpc/codec/mysql/internal/mysql_message.h"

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

// A server greeting (protocol 10) as the server writes it.
inline std::string mysql_greeting_bytes() {
    kel::rpc::mysql::MysqlHandshakeResponse greeting;
    greeting.protocol_version = 10;
    greeting.server_version = "10.11-test";
    greeting.character_set = 33;
    kel::util::Buffer out;
    greeting.serialize_to(&out);
    return out.to_string();
}

}  // namespace kel_test
