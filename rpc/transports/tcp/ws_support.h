#pragma once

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

// The close message the WebSocket unpacker queues when it refuses a frame
// over the length limit: status 1009, which the session answers with a close
// frame of its own before the link closes.
inline bool is_too_big_close(const kel::http::ws_message& msg) {
    return msg.opcode == kel::http::WS_OPCODE_CLOSE && msg.data.size() == 2 &&
           static_cast<unsigned char>(msg.data[0]) == (kel::http::kWsCloseMessageTooBig >> 8) &&
           static_cast<unsigned char>(msg.data[1]) == (kel::http::kWsCloseMessageTooBig & 0xFF);
}

}  // namespace tcp
}  // namespace rpc
}  // namespace kel
