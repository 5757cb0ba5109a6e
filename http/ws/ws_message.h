#pragma once

#include <cstdint>
#include <string>

#include "net/base/message_traits.h"

namespace kel {
namespace http {

// RFC 6455 opcode: 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong.
using opcode_t = uint8_t;

enum WsOpcode : opcode_t {
    WS_OPCODE_CONTINUATION = 0,
    WS_OPCODE_TEXT = 1,
    WS_OPCODE_BINARY = 2,
    WS_OPCODE_CLOSE = 8,
    WS_OPCODE_PING = 9,
    WS_OPCODE_PONG = 10,
};

// A message of the WebSocket sessions' queues: a whole frame or the handshake
// text when sending, a payload when received.
struct ws_message {
    std::string data;
    opcode_t opcode = WS_OPCODE_TEXT;

    ws_message() = default;
    ws_message(std::string d, opcode_t op) : data(std::move(d)), opcode(op) {}
};

// Close status codes sent or reported by the framing layer.
constexpr uint16_t kWsCloseProtocolError = 1002;
constexpr uint16_t kWsCloseMessageTooBig = 1009;

}  // namespace http

namespace net {

template <>
struct message_traits<kel::http::ws_message> {
    static const char* data(const kel::http::ws_message& m) { return m.data.data(); }
    static std::size_t size(const kel::http::ws_message& m) { return m.data.size(); }
    static bool empty(const kel::http::ws_message& m) { return m.data.empty(); }
    static const std::string& text(const kel::http::ws_message& m) { return m.data; }
};

}  // namespace net
}  // namespace kel
