/*
 * Turns received bytes into joined MySQL payloads through two state functions that hand control to
 * each other through the stream's write pointer. The header state collects 4 header bytes, grows
 * the buffer for the announced payload and switches to the payload state, which copies payload
 * bytes and switches back. mysql_stream_write loops over these states and stops as soon as one
 * reports the end of a logical packet, so the caller sees each packet end before any more bytes
 * are taken. The buffer only grows across the response; packet_begin marks where the current
 * logical packet starts inside it.
 */
#include "rpc/codec/mysql/base/mysql_stream.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "rpc/codec/mysql/base/mysql_byteorder.h"

namespace kel {
namespace rpc {
namespace mysql {

void mysql_stream_init(mysql_packet_stream* stream) {
    std::memset(stream->head, 0, sizeof(stream->head));
    stream->head_left = 4;
    stream->sequence_id = 0;
    stream->payload_length = 0;
    stream->payload_left = 0;
    stream->buf = nullptr;
    stream->length = 0;
    stream->bufsize = 0;
    stream->packet_begin = 0;
    stream->continued = false;
    stream->write = __mysql_stream_write_head;
}

void mysql_stream_deinit(mysql_packet_stream* stream) {
    // Freeing and then initialising again leaves buf null, so the stream can take a new response.
    std::free(stream->buf);
    mysql_stream_init(stream);
}

int mysql_stream_write(const void* bytes, std::size_t* size, mysql_packet_stream* stream) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t left = *size;
    std::size_t taken = 0;
    int result = 0;
    while (left > 0) {
        std::size_t n = left;
        result = stream->write(p + taken, &n, stream);
        if (result < 0) {
            *size = taken;
            return result;
        }
        taken += n;
        left -= n;
        // Stopping right after a logical packet ends leaves the bytes of the next packet with the
        // caller; *size then reports how far this call got.
        if (result == 1) {
            break;
        }
    }
    *size = taken;
    return result;
}

namespace {

// Makes room for `extra` more payload bytes; false when that cannot be had.
bool reserve(mysql_packet_stream* stream, std::size_t extra) {
    if (extra > std::numeric_limits<std::size_t>::max() - stream->length) {
        return false;
    }
    const std::size_t needed = stream->length + extra;
    if (needed <= stream->bufsize) {
        return true;
    }
    // Growth starts at 2048 bytes while bufsize is under 1025 and doubles otherwise; e.g. bufsize
    // 0 and needed 5000 go 2048, 4096, 8192.
    std::size_t size = stream->bufsize < 2050 / 2 ? 2048 : stream->bufsize * 2;
    while (size < needed) {
        // One more doubling would overflow, so exactly the needed size is requested instead.
        if (size > std::numeric_limits<std::size_t>::max() / 2) {
            size = needed;
            break;
        }
        size *= 2;
    }
    void* grown = std::realloc(stream->buf, size);
    if (grown == nullptr) {
        return false;
    }
    stream->buf = static_cast<unsigned char*>(grown);
    stream->bufsize = size;
    return true;
}

}  // namespace

int __mysql_stream_write_head(const void* bytes, std::size_t* size, mysql_packet_stream* stream) {
    const std::size_t offered = *size;
    const std::size_t have = 4u - stream->head_left;
    // Too few bytes to finish the header: all of them are stored and *size stays as offered,
    // meaning all were taken.
    if (offered < stream->head_left) {
        std::memcpy(stream->head + have, bytes, offered);
        stream->head_left = static_cast<uint8_t>(stream->head_left - offered);
        return 0;
    }
    const std::size_t missing = stream->head_left;
    std::memcpy(stream->head + have, bytes, missing);
    const uint32_t length = uint3korr(stream->head);
    if (!reserve(stream, length)) {
        // Nothing taken: the header bytes are offered again next time.
        std::memset(stream->head + have, 0, missing);
        *size = 0;
        return -1;
    }
    stream->payload_length = length;
    stream->payload_left = static_cast<int32_t>(length);
    stream->sequence_id = stream->head[3];
    // Only the first packet of a logical packet sets its start; continuation packets append right
    // after the previous payload.
    if (!stream->continued) {
        stream->packet_begin = stream->length;
    }
    stream->head_left = 0;
    *size = missing;
    stream->write = __mysql_stream_write_payload;
    if (length == 0) {
        // An empty packet has no payload bytes to wait for.
        std::size_t none = 0;
        return __mysql_stream_write_payload(bytes, &none, stream);
    }
    return 0;
}

int __mysql_stream_write_payload(const void* bytes, std::size_t* size, mysql_packet_stream* stream) {
    const std::size_t offered = *size;
    const auto left = static_cast<std::size_t>(stream->payload_left);
    if (offered < left) {
        std::memcpy(stream->buf + stream->length, bytes, offered);
        stream->length += offered;
        stream->payload_left -= static_cast<int32_t>(offered);
        return 0;
    }
    if (left > 0) {
        std::memcpy(stream->buf + stream->length, bytes, left);
    }
    stream->length += left;
    stream->payload_left = 0;
    *size = left;
    stream->head_left = 4;
    stream->write = __mysql_stream_write_head;
    // A payload of exactly 0xFFFFFF bytes means another packet follows, so the logical packet is
    // not finished and the next header continues it.
    stream->continued = stream->payload_length == kMysqlMaxPacketPayload;
    return stream->continued ? 0 : 1;
}

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
