/*
 * Turns a session's outgoing data into wire messages. The first pack_msg after construction or
 * reset passes its text through unframed as the handshake. Later calls and the control helpers go
 * through format_message, masking or not by the side given to set_is_server.
 */
#include "http/ws/ws_packer.h"

#include "http/ws/ws_frame.h"

namespace kel {
namespace http {

// The opcode is read from data[len], so the caller must provide len + 1 readable bytes.
ws_message ws_packer::pack_msg(const char* data, std::size_t len) {
    if (!m_handshake_sent) {
        m_handshake_sent = true;
        return ws_message(std::string(data, len), WS_OPCODE_TEXT);
    }
    // The sessions append the opcode after every payload they send.
    const opcode_t opcode = static_cast<opcode_t>(data[len]);
    ws_message msg;
    format_message(msg.data, data, len, opcode, len, m_is_server);
    // Framed data messages are tagged TEXT in the queue whatever opcode their frame carries;
    // control frames keep their own.
    msg.opcode = WS_OPCODE_TEXT;
    return msg;
}

ws_message ws_packer::pack_control(opcode_t opcode) {
    ws_message msg;
    format_message(msg.data, nullptr, 0, opcode, 0, m_is_server);
    msg.opcode = opcode;
    return msg;
}

ws_message ws_packer::pack_ping() {
    return pack_control(WS_OPCODE_PING);
}

ws_message ws_packer::pack_pong() {
    return pack_control(WS_OPCODE_PONG);
}

ws_message ws_packer::pack_close(uint16_t code) {
    // The status code is written in network byte order: 1009 gives bytes 0x03, 0xF1.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    ws_message msg;
    format_message(msg.data, payload, sizeof(payload), WS_OPCODE_CLOSE, sizeof(payload), m_is_server);
    msg.opcode = WS_OPCODE_CLOSE;
    return msg;
}

}  // namespace http
}  // namespace kel
