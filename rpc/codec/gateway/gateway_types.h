#pragma once

// The numbers of the gateway frame header (bytes 5 to 8): packet types,
// payload layouts, compressions and ciphers, and the frame's fixed sizes.

#include <cstddef>
#include <cstdint>

namespace kel {
namespace rpc {
namespace gw {

// Bytes of the header in front of the meta and data sections.
constexpr std::size_t kHeaderSize = 13;
// The head byte a connection starts with unless told otherwise.
constexpr char kDefaultHead = 0x0D;

enum PacketType : uint8_t {
    kPacketProtocolConfirm = 1,  // first login step
    kPacketProtocolAuth = 2,     // second login step
    kPacketLogin = 4,            // the relayed login request
    kPacketHeartbeat = 6,        // header only
    kPacketRequest = 7,
    kPacketResponse = 8,
    kPacketPush = 9,             // 9, 10 and 11 are pushes; senders write 9
    kPacketPushLast = 11,
};

inline bool is_push_packet(uint32_t packet_type) {
    return packet_type >= kPacketPush && packet_type <= kPacketPushLast;
}

// Layout of the data section.
enum ProtocolType : uint8_t {
    kGwJson = 0,      // JSON text of the message
    kGwProtobuf = 1,  // 4-byte length, type name and a zero byte, serialized message
};

// Compression byte: 1, 2 and 3 all mean snappy.
enum CompressType : uint8_t {
    kGwNoCompress = 0,
    kGwSnappy = 1,
    kGwZlib = 2,
    kGwLz4 = 3,
};

// Encryption byte: every cipher is followed by Base64.
enum EncryptionType : uint8_t {
    kGwPlain = 0,
    kGwBase64 = 1,
    kGwRsaBase64 = 2,
    kGwDesBase64 = 3,
    kGwAesBase64 = 4,
};

}  // namespace gw
}  // namespace rpc
}  // namespace kel
