#include "http/ws/ws_unpacker.h"

#include <cstring>

#include "core/log/log.h"
#include "http/ws/ws_helper.h"

namespace kel {
namespace http {

ws_unpacker::ws_unpacker() : m_handshake_done(false), m_is_server(true) {
    m_msg_info.opcode = WS_OPCODE_TEXT;
}

void ws_unpacker::reset() {
    m_handshake_done = false;
    m_buffer.clear();
}

void ws_unpacker::push_raw_buffer(const char* data, std::size_t len) {
    std::memcpy(m_recv, data, len < kRecvSize ? len : kRecvSize);
}

std::size_t ws_unpacker::completion_condition(const std::error_code& ec, std::size_t bytes_transferred) {
    return (ec || bytes_transferred > 0) ? 0 : 65536;
}

bool ws_unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    if (bytes_transferred != 0) {
        m_buffer.append(m_recv, bytes_transferred < kRecvSize ? bytes_transferred : kRecvSize);
    }
    if (!m_handshake_done) {
        if (!handshake(msgs)) {
            return false;
        }
        // Frames that came in the same read as the handshake are cut now:
        // nothing else may arrive to make the session ask again.
        if (!m_handshake_done) {
            return true;
        }
    }
    while (m_buffer.size() >= 2) {
        const size_t n = parse_one_msg(m_msg_info, m_buffer.read_addr(), m_buffer.size());
        if (m_msg_info.payload_len > m_packet_max_length) {
            KEL_PLAIN_LOG(3) << "websocket frame of " << static_cast<unsigned long long>(m_msg_info.payload_len)
                             << " bytes exceeds the limit of " << static_cast<unsigned long long>(m_packet_max_length)
                             << ", closing";
            const char status[2] = {static_cast<char>(kWsCloseMessageTooBig >> 8),
                                    static_cast<char>(kWsCloseMessageTooBig & 0xFF)};
            msgs.emplace_back(std::string(status, sizeof(status)), WS_OPCODE_CLOSE);
            return false;
        }
        if (n == 0) {
            break;
        }
        msgs.emplace_back(std::string(m_msg_info.payload, static_cast<size_t>(m_msg_info.payload_len)),
                          m_msg_info.opcode);
        m_buffer.consume(n);
    }
    return true;
}

bool ws_unpacker::handshake(container_type& msgs) {
    if (m_handshake_done) {
        return true;
    }
    int parsed = 0;
    const std::string text = ws::helper::on_handshake(m_buffer.read_addr(), static_cast<uint32_t>(m_buffer.size()),
                                                      parsed, m_is_server, m_client_key);
    if (!text.empty()) {
        m_handshake_done = true;
        msgs.emplace_back(text, WS_OPCODE_TEXT);
        m_buffer.consume(static_cast<size_t>(parsed));
        return true;
    }
    if (parsed == -1) {
        msgs.emplace_back(std::string(), WS_OPCODE_CLOSE);
        return false;
    }
    // Incomplete: wait for the next read unless the text grew past the cap.
    if (m_buffer.size() > kMaxHandshakeSize) {
        KEL_PLAIN_LOG(3) << "websocket handshake exceeds " << static_cast<unsigned long>(kMaxHandshakeSize)
                         << " bytes, closing";
        msgs.emplace_back(std::string(), WS_OPCODE_CLOSE);
        return false;
    }
    return true;
}

}  // namespace http
}  // namespace kel
