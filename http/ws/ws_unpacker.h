#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "http/ws/ws_frame.h"
#include "http/ws/ws_message.h"
#include "net/base/i_packer.h"

namespace kel {
namespace http {

// Unpacker of the WebSocket sessions: first checks the other side's
// handshake (waiting for more reads while it is incomplete, up to a size
// cap), then cuts frames and unmasks them. A frame above the maximum packet
// length (checked on its declared length) is refused with a close message of
// status 1009, a fragmented control frame or one over 125 bytes with 1002. Owned by one session and used on its strand only.
class ws_unpacker : public kel::net::i_unpacker<ws_message> {
public:
    ws_unpacker();

    void set_is_server(bool is_server) { m_is_server = is_server; }
    bool is_server() const { return m_is_server; }
    // The Sec-WebSocket-Key this connection sent (client side); when empty,
    // any key this process issued is accepted.
    void set_client_key(const std::string& key) { m_client_key = key; }

    void reset() override;
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override;
    std::size_t completion_condition(const std::error_code& ec, std::size_t bytes_transferred) override;
    asio::mutable_buffer prepare_next_recv() override { return asio::buffer(m_recv, sizeof(m_recv)); }
    void push_raw_buffer(const char* data, std::size_t len) override;
    int get_packer_type() override { return m_packer_type; }
    bool get_remaining_content(std::string&) override { return false; }
    void set_packet_max_length(std::size_t max_length) override { m_packet_max_length = max_length; }
    // Server side: the HTTP reply to a refused upgrade request (426 or 400).
    std::string take_refusal() override;
    // Part of the handshake or of a frame is buffered.
    bool has_partial_message() const override { return m_buffer.size() > 0; }

    virtual bool handshake(container_type& msgs);

    bool handshake_done() const { return m_handshake_done; }
    const kel::util::Buffer& buffered() const { return m_buffer; }

    static constexpr std::size_t kRecvSize = 1024;
    // Largest handshake text waited for before the link is given up.
    static constexpr std::size_t kMaxHandshakeSize = 16 * 1024;

private:
    // Queues a close message with `status` for the session to answer; false.
    static bool refuse(uint16_t status, container_type& msgs);

    char m_recv[kRecvSize];
    kel::util::Buffer m_buffer;
    bool m_handshake_done;
    bool m_is_server;
    ws_msg_info_t m_msg_info;
    std::string m_client_key;
    // Server side: the upgrade request was refused; m_refusal holds the reply
    // until the session takes it.
    bool m_refused = false;
    std::string m_refusal;
};

}  // namespace http
}  // namespace kel
