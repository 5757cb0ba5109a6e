/*
 * Encodes and decodes the multicast datagram layout declared in raw_data.h. pack_raw_data
 * serialises the optional protobuf meta, then writes the marker, the two little-endian lengths,
 * the meta and the payload. unpack_raw_data checks the marker and both lengths before copying the
 * meta and payload into a Raw that owns them.
 */
#include "rpc/multicast/raw_data.h"

#include <google/protobuf/message.h>

#include <cstring>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace multicast {

namespace {

// Writes the low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// Reads the four bytes back low byte first through unsigned char, so bytes above 0x7F add no sign
// bits.
uint32_t get_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
           (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

std::string pack_raw_data(const google::protobuf::Message* meta, const kel::util::string_view& payload) {
    std::string meta_bytes;
    if (meta != nullptr) {
        meta->SerializeToString(&meta_bytes);
    }
    const auto meta_len = static_cast<uint32_t>(meta_bytes.size());
    // Example: a 3-byte meta and a 5-byte payload give a total of 5 + 3 + 9 = 17, so the datagram
    // starts 0F 11 00 00 00 03 00 00 00.
    const auto total_len = static_cast<uint32_t>(payload.size() + meta_len + kHeaderSize);
    std::string datagram;
    datagram.reserve(total_len);
    datagram.push_back(static_cast<char>(kBeginMarker));
    put_u32(datagram, total_len);
    put_u32(datagram, meta_len);
    datagram.append(meta_bytes);
    if (payload.size() > 0) {
        datagram.append(payload.data(), payload.size());
    }
    return datagram;
}

std::shared_ptr<Raw> unpack_raw_data(const kel::util::string_view& datagram) {
    const char* bytes = datagram.data();
    const std::size_t size = datagram.size();
    // Null input or input of up to 8 bytes is refused. A bare 9-byte header with total 9 and meta
    // 0 yields a Raw with no meta and no payload.
    if (bytes == nullptr || size <= 8) {
        return nullptr;
    }
    if (static_cast<unsigned char>(bytes[0]) != kBeginMarker) {
        kel::util::unified_out::warning_out("unpack_raw_data the protocol (begin) is error: (%x)",
                                            static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(bytes[0]))));
        return nullptr;
    }
    const uint32_t total_len = get_u32(bytes + 1);
    // A datagram shorter than it claims is refused without a warning; bytes past total_len are
    // ignored.
    if (total_len > size) {
        return nullptr;
    }
    if (size < kHeaderSize) {
        return nullptr;
    }
    const uint32_t meta_len = get_u32(bytes + 5);
    // The sum is widened to 64 bits so a meta_len near 2^32 cannot wrap it. The same test refuses
    // any total_len below 9, which keeps data_len from wrapping.
    if (static_cast<uint64_t>(meta_len) + kHeaderSize > total_len) {
        kel::util::unified_out::warning_out("unpack_raw_data failed, because meta_len(%d) is rather than total_len(%d)",
                                            static_cast<int>(meta_len), static_cast<int>(total_len));
        return nullptr;
    }
    auto raw = std::make_shared<Raw>();
    raw->total_len = total_len;
    raw->meta_len = meta_len;
    if (meta_len > 0) {
        raw->meta.reset(new char[meta_len]);
        std::memcpy(raw->meta.get(), bytes + kHeaderSize, meta_len);
    }
    const uint32_t data_len = total_len - kHeaderSize - meta_len;
    if (data_len > 0) {
        raw->data.reset(new char[data_len]);
        std::memcpy(raw->data.get(), bytes + kHeaderSize + meta_len, data_len);
    }
    return raw;
}

}  // namespace multicast
}  // namespace rpc
}  // namespace kel
