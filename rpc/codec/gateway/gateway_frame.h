#pragma once

// The gateway frame on the wire: a 13-byte header (head byte, total length,
// packet type, payload layout, compression, encryption, meta length; the
// lengths unsigned 32-bit little-endian), the serialized meta message and the
// data section. Cutting frames out of a connection's receive buffer and
// writing them. Plain functions without state: any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {
namespace gw {

// One frame cut from the receive buffer, held while it is decoded.
struct Raw {
    uint32_t total_length = 0;
    uint8_t packet_type = 0;
    uint8_t protocol_type = 0;
    uint8_t compress_type = 0;
    uint8_t encryption_type = 0;
    uint32_t meta_length = 0;
    std::string meta;
    std::string data;
};

// The 13-byte heartbeat frame under `head`: total length 13, packet type 6,
// layout 1, no compression, encryption 1, no meta.
std::string heartbeat_frame(char head);

// Cuts the next frame that is not a heartbeat from the front of `buffer`:
// heartbeats in front of it are consumed and skipped. Null (nothing more
// consumed) while the next frame is incomplete. A wrong head byte, a total
// length below 13 or above `max_length`, or a meta length that does not fit
// the frame throw kel_exception DecodeFail; the buffer then cannot be
// resynchronised and the connection has to be closed.
std::shared_ptr<Raw> cut_frame(kel::util::Buffer& buffer, char head, std::size_t max_length);

// Appends one frame to `out`. Throws kel_exception EncodeFail when the frame
// would not fit the 32-bit total length.
void write_frame(kel::util::Buffer& out, char head, uint8_t packet_type, uint8_t protocol_type,
                 uint8_t compress_type, uint8_t encryption_type, const std::string& meta,
                 const std::string& data);

// The same frame as the one write_frame appends, written into `out` after
// `headroom` bytes whose content is unspecified: `out` ends up exactly that
// long (storage from the block cache when large). Throws as write_frame.
void write_frame(std::string& out, std::size_t headroom, char head, uint8_t packet_type, uint8_t protocol_type,
                 uint8_t compress_type, uint8_t encryption_type, const std::string& meta, const std::string& data);

// write_frame for a data section of `data_size` bytes that the caller
// writes itself: writes the header and the meta section and returns where
// the data section goes.
char* start_frame(std::string& out, std::size_t headroom, char head, uint8_t packet_type, uint8_t protocol_type,
                  uint8_t compress_type, uint8_t encryption_type, const std::string& meta, std::size_t data_size);

}  // namespace gw
}  // namespace rpc
}  // namespace kel
