#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/ws/ws_message.h"

namespace kel {
namespace http {

// One parsed frame head; `payload` points into the receive buffer.
struct ws_msg_info_t {
    uint8_t fin = 0;
    uint8_t rsv = 0;  // first byte & 0x70
    opcode_t opcode = WS_OPCODE_TEXT;
    uint8_t mask = 0;
    uint8_t masking_key[4] = {0, 0, 0, 0};
    char* payload = nullptr;
    uint64_t payload_len = 0;
};

// Writes one final frame of `len` payload bytes into `out` (resized to the
// frame) and returns its size. Client frames are masked with a key from a
// cryptographically secure generator.
size_t format_message(std::string& out, const char* data, size_t len, opcode_t opcode, uint64_t length,
                      bool is_server);

// The size of the complete frame at the front of `data` (unmasked in place),
// or 0 when none is complete yet. Once the head is complete, `info` holds it
// (and the announced payload length) even while the payload is still missing.
size_t parse_one_msg(ws_msg_info_t& info, char* data, size_t len);

// Four bytes from the cryptographically secure generator.
void ws_masking_key(uint8_t key[4]);

}  // namespace http
}  // namespace kel
