#pragma once

#include <cstdint>

#include "http/ws/ws_message.h"
#include "net/base/i_packer.h"

namespace kel {
namespace http {

// Packer of the WebSocket sessions: the first message after construction or
// reset is the handshake text, sent unframed; every later message becomes
// one final frame whose opcode is the byte after the payload, masked on the
// client side. Owned by one session and used on its strand only.
class ws_packer : public kel::net::i_packer<ws_message> {
public:
    ws_packer() = default;

    void set_is_server(bool is_server) { m_is_server = is_server; }
    bool is_server() const { return m_is_server; }

    void reset() override { m_handshake_sent = false; }
    ws_message pack_msg(const char* data, std::size_t len) override;
    ws_message pack_heartbeat() override { return pack_ping(); }
    std::size_t get_header_size() override { return 0; }
    int get_packer_type() override { return m_packer_type; }

    virtual ws_message pack_ping();
    virtual ws_message pack_pong();
    // A Close frame carrying a status code, as sent when a frame is refused.
    ws_message pack_close(uint16_t code);

private:
    ws_message pack_control(opcode_t opcode);

    bool m_handshake_sent = false;
    bool m_is_server = true;
};

}  // namespace http
}  // namespace kel
