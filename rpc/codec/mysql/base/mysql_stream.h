#pragma once

// The packet stream of one MySQL response: takes received bytes in pieces of
// any size, strips the 4-byte packet headers (3-byte little-endian payload
// length, 1-byte sequence id) and joins the payloads into one growing buffer.
// A logical packet of 0xFFFFFF bytes or more travels as several packets; it
// ends with the first packet shorter than 0xFFFFFF (possibly empty).
//
// Plain record and functions; one stream belongs to one message, which one
// thread feeds at a time.

#include <cstddef>
#include <cstdint>

namespace kel {
namespace rpc {
namespace mysql {

constexpr uint32_t kMysqlMaxPacketPayload = 0xFFFFFF;

struct mysql_packet_stream;

// A state of the stream: takes at most *size bytes and reports in *size how
// many it took; 1 a logical packet ended, 0 more bytes needed, -1 out of
// memory (nothing taken).
using mysql_stream_state = int (*)(const void* bytes, std::size_t* size, mysql_packet_stream* stream);

struct mysql_packet_stream {
    unsigned char head[4];
    // Header bytes still missing (4 when a header starts).
    uint8_t head_left;
    // Sequence id of the last header completed.
    uint8_t sequence_id;
    uint32_t payload_length;
    // Payload bytes of the current packet still missing.
    int32_t payload_left;
    // Joined payloads (headers removed), owned (malloc/realloc).
    unsigned char* buf;
    std::size_t length;
    std::size_t bufsize;
    // Offset in buf where the logical packet being collected (or the one
    // just completed) begins.
    std::size_t packet_begin;
    // The previous packet carried 0xFFFFFF bytes: the next one continues it.
    bool continued;
    mysql_stream_state write;
};

void mysql_stream_init(mysql_packet_stream* stream);
// Frees the buffer; the stream is initialised again.
void mysql_stream_deinit(mysql_packet_stream* stream);

// Feeds bytes through the states until a logical packet completes or the
// bytes run out. *size: in the bytes offered, out the bytes taken. 1: a
// logical packet ended with the last byte taken (it spans packet_begin ..
// length of buf); 0: every byte was taken and no logical packet ended; -1:
// out of memory.
int mysql_stream_write(const void* bytes, std::size_t* size, mysql_packet_stream* stream);

int __mysql_stream_write_head(const void* bytes, std::size_t* size, mysql_packet_stream* stream);
int __mysql_stream_write_payload(const void* bytes, std::size_t* size, mysql_packet_stream* stream);

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
