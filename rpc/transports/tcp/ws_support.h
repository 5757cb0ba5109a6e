#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "http/ws/ws_message.h"

namespace kel {
namespace rpc {
namespace tcp {

// Whether a session kind has the TLS shutdown (the TLS kinds).
template <typename T, typename = void>
struct has_shutdown_ssl : std::false_type {};
template <typename T>
struct has_shutdown_ssl<T, std::void_t<decltype(std::declval<T&>().shutdown_ssl(true))>> : std::true_type {};

// The close message the WebSocket unpacker queues when it refuses a frame:
// status 1009 (over the length limit) or 1002 (a control frame that is
// fragmented or longer than 125 bytes), which the session answers with a
// close frame of that status before the link closes. 0 for any other message.
inline uint16_t refusal_close_status(const kel::http::ws_message& msg) {
    if (msg.opcode != kel::http::WS_OPCODE_CLOSE || msg.data.size() != 2) {
        return 0;
    }
    const uint16_t status = static_cast<uint16_t>((static_cast<unsigned char>(msg.data[0]) << 8) |
                                                  static_cast<unsigned char>(msg.data[1]));
    return status == kel::http::kWsCloseMessageTooBig || status == kel::http::kWsCloseProtocolError ? status : 0;
}

}  // namespace tcp
}  // namespace rpc
}  // namespace kel
