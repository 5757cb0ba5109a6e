/*
 * Reads and writes the gateway frame: cut_frame checks the header of the frame at the front of a
 * receive buffer, waits until all of its bytes have arrived, then copies its meta and data into a
 * Raw and consumes it, dropping heartbeats on the way. The two write_frame variants produce the
 * same bytes, one appended to a Buffer and one into a block-cache string after free headroom.
 * start_frame writes the header and meta of that string variant for callers that fill the data
 * section themselves. frame_length rejects any frame whose total would not fit 32 bits.
 */
#include "rpc/codec/gateway/gateway_frame.h"

#include <cstring>
#include <limits>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace gw {

namespace {

// Little-endian: the bytes 2C 01 00 00 give 300.
uint32_t read_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The inverse of read_le32; `out` must have four writable bytes.
void write_le32(char* out, uint32_t v) {
    out[0] = static_cast<char>(v & 0xFF);
    out[1] = static_cast<char>((v >> 8) & 0xFF);
    out[2] = static_cast<char>((v >> 16) & 0xFF);
    out[3] = static_cast<char>((v >> 24) & 0xFF);
}

// The total length of a frame with these sections; EncodeFail beyond 32 bits.
uint32_t frame_length(const std::string& meta, std::size_t data_size) {
    // Summed in 64 bits so a large meta and data cannot wrap before the check; a meta of 10 bytes
    // and data of 20 give 43.
    const uint64_t total = static_cast<uint64_t>(meta.size()) + data_size + kHeaderSize;
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw kel_exception(EncodeFail, "gateway frame too long");
    }
    return static_cast<uint32_t>(total);
}

// Same byte order as write_le32, for the Buffer variant of write_frame.
void append_le32(kel::util::Buffer& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.append(bytes, sizeof(bytes));
}

}  // namespace

std::string heartbeat_frame(char head) {
    // Bytes 1 to 4 hold the total 13 and bytes 9 to 12 a meta length of zero, so the frame is the
    // header alone.
    const char bytes[kHeaderSize] = {head, 13, 0, 0, 0, static_cast<char>(kPacketHeartbeat),
                                     static_cast<char>(kGwProtobuf), static_cast<char>(kGwNoCompress),
                                     static_cast<char>(kGwBase64), 0, 0, 0, 0};
    return std::string(bytes, sizeof(bytes));
}

std::shared_ptr<Raw> cut_frame(kel::util::Buffer& buffer, char head, std::size_t max_length) {
    for (;;) {
        // No field is read until the whole header is there; a partial header waits for more bytes.
        if (buffer.readable_size() < kHeaderSize) {
            return nullptr;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.read_addr());
        // With no marker to search for, a wrong head byte leaves no way to find the next frame, so
        // it throws.
        if (static_cast<char>(p[0]) != head) {
            kel::util::unified_out::warning_out("unpack_raw_data the protocol, begin:[%x:%x] is error",
                                                static_cast<int>(static_cast<char>(p[0])),
                                                static_cast<int>(head));
            throw kel_exception(DecodeFail, "unpack_raw_data failed, because beign is error.");
        }
        const uint32_t total = read_le32(p + 1);
        if (total < kHeaderSize || total > max_length) {
            kel::util::unified_out::warning_out("unpack_raw_data failed, because total_len(%u) is out of range",
                                                total);
            throw kel_exception(DecodeFail, "unpack_raw_data failed, because total_len is error.");
        }
        const uint32_t meta_length = read_le32(p + 9);
        // total is at least 13 here, so the subtraction cannot wrap; a total of 20 leaves room for
        // at most 7 meta bytes.
        if (meta_length > total - kHeaderSize) {
            kel::util::unified_out::warning_out(
                "unpack_raw_data failed, because meta_len(%d) is rather than total_len(%d)",
                static_cast<int>(meta_length), static_cast<int>(total));
            throw kel_exception(DecodeFail, "unpack_raw_data failed, because meta_len is error.");
        }
        // The length checks come first, so a bad or oversized length is rejected at once instead
        // of waiting for bytes that may never be valid.
        if (buffer.readable_size() < total) {
            return nullptr;
        }
        // Checked only once the whole frame is present, so a heartbeat that carries a body is
        // dropped whole.
        if (p[5] == kPacketHeartbeat) {
            // Consumed without a frame; whatever follows in the buffer is cut
            // in this same call.
            buffer.consume(total);
            continue;
        }
        auto raw = std::make_shared<Raw>();
        raw->total_length = total;
        raw->packet_type = p[5];
        raw->protocol_type = p[6];
        raw->compress_type = p[7];
        raw->encryption_type = p[8];
        raw->meta_length = meta_length;
        // The data section is what follows the meta: a total of 30 with a meta of 7 leaves 10 data
        // bytes.
        const char* body = buffer.read_addr() + kHeaderSize;
        raw->meta.assign(body, meta_length);
        raw->data.assign(body + meta_length, total - kHeaderSize - meta_length);
        buffer.consume(total);
        return raw;
    }
}

void write_frame(kel::util::Buffer& out, char head, uint8_t packet_type, uint8_t protocol_type,
                 uint8_t compress_type, uint8_t encryption_type, const std::string& meta,
                 const std::string& data) {
    // The length is checked before anything is appended, and the whole frame is reserved so the
    // appends do not grow the buffer again.
    const uint32_t total = frame_length(meta, data.size());
    out.assure_space(total);
    out.append(&head, 1);
    append_le32(out, total);
    const char kinds[4] = {static_cast<char>(packet_type), static_cast<char>(protocol_type),
                           static_cast<char>(compress_type), static_cast<char>(encryption_type)};
    out.append(kinds, sizeof(kinds));
    append_le32(out, static_cast<uint32_t>(meta.size()));
    out.append(meta);
    out.append(data);
}

void write_frame(std::string& out, std::size_t headroom, char head, uint8_t packet_type, uint8_t protocol_type,
                 uint8_t compress_type, uint8_t encryption_type, const std::string& meta, const std::string& data) {
    char* p = start_frame(out, headroom, head, packet_type, protocol_type, compress_type, encryption_type, meta,
                          data.size());
    // For an empty data section nothing is copied; the frame then ends right after the meta.
    if (!data.empty()) {
        std::memcpy(p, data.data(), data.size());
    }
}

char* start_frame(std::string& out, std::size_t headroom, char head, uint8_t packet_type, uint8_t protocol_type,
                  uint8_t compress_type, uint8_t encryption_type, const std::string& meta, std::size_t data_size) {
    const uint32_t total = frame_length(meta, data_size);
    // Any earlier content of `out` is replaced; its length becomes exactly headroom plus total,
    // and the headroom bytes are left as the block cache hands them over.
    out = kel::util::BlockCache::take(headroom + total);
    char* p = &out[headroom];
    p[0] = head;
    write_le32(p + 1, total);
    p[5] = static_cast<char>(packet_type);
    p[6] = static_cast<char>(protocol_type);
    p[7] = static_cast<char>(compress_type);
    p[8] = static_cast<char>(encryption_type);
    write_le32(p + 9, static_cast<uint32_t>(meta.size()));
    p += kHeaderSize;
    if (!meta.empty()) {
        std::memcpy(p, meta.data(), meta.size());
    }
    // The caller must write exactly data_size bytes from here, which brings the frame to the total
    // written in its header.
    return p + meta.size();
}

}  // namespace gw
}  // namespace rpc
}  // namespace kel
