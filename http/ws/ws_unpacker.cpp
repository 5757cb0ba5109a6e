/*
 * Gathers reads from the fixed receive array into m_buffer. It first runs the handshake check
 * through ws::helper::on_handshake, then cuts frames with parse_one_msg. Results go into the
 * caller's container: the handshake text, each frame's payload with its opcode, or a CLOSE message
 * with a two-byte status or an empty payload when the link must end. A false return tells the
 * session to stop. m_refused keeps a refused server handshake from being parsed again until reset.
 */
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
    m_refused = false;
    m_refusal.clear();
    m_buffer.clear();
}

void ws_unpacker::push_raw_buffer(const char* data, std::size_t len) {
    // The copy is cut at kRecvSize, the size of m_recv.
    std::memcpy(m_recv, data, len < kRecvSize ? len : kRecvSize);
}

std::size_t ws_unpacker::completion_condition(const std::error_code& ec, std::size_t bytes_transferred) {
    // Returning 0 ends the read on an error or at the first bytes; otherwise up to 65536 more
    // bytes are asked for.
    return (ec || bytes_transferred > 0) ? 0 : 65536;
}

bool ws_unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    if (bytes_transferred != 0) {
        // Capped at kRecvSize, since that is all m_recv can hold.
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
        // This check runs before n is tested, so an oversized frame is refused as soon as its
        // declared length is readable, without waiting for the payload. While extended length
        // bytes are missing, payload_len is still 0 from parse_one_msg's reset.
        if (m_msg_info.payload_len > m_packet_max_length) {
            KEL_PLAIN_LOG(3) << "websocket frame of " << static_cast<unsigned long long>(m_msg_info.payload_len)
                             << " bytes exceeds the limit of " << static_cast<unsigned long long>(m_packet_max_length)
                             << ", closing";
            return refuse(kWsCloseMessageTooBig, msgs);
        }
        // Control frames are never fragmented and carry at most 125 bytes;
        // the length is known once the first two bytes are here.
        if ((m_msg_info.opcode & 0x08) != 0 && (!m_msg_info.fin || (m_buffer.read_addr()[1] & 0x7F) > 125)) {
            KEL_PLAIN_LOG(3) << "websocket control frame (opcode " << static_cast<int>(m_msg_info.opcode)
                             << ") fragmented or longer than 125 bytes, closing";
            return refuse(kWsCloseProtocolError, msgs);
        }
        // An incomplete frame stays buffered for the next read.
        if (n == 0) {
            break;
        }
        // The payload is copied before consume, because info.payload points into m_buffer.
        msgs.emplace_back(std::string(m_msg_info.payload, static_cast<size_t>(m_msg_info.payload_len)),
                          m_msg_info.opcode);
        m_buffer.consume(n);
    }
    return true;
}

std::string ws_unpacker::take_refusal() {
    // The swap leaves m_refusal empty, so a second call returns an empty string.
    std::string out;
    out.swap(m_refusal);
    return out;
}

bool ws_unpacker::refuse(uint16_t status, container_type& msgs) {
    // A big-endian two-byte status as the Close payload: 1002 gives 0x03, 0xEA.
    const char text[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    msgs.emplace_back(std::string(text, sizeof(text)), WS_OPCODE_CLOSE);
    return false;
}

bool ws_unpacker::handshake(container_type& msgs) {
    if (m_handshake_done) {
        return true;
    }
    // A refused request is not parsed again; later bytes only pile up until reset.
    if (m_refused) {
        return false;
    }
    int parsed = 0;
    const std::string text = ws::helper::on_handshake(m_buffer.read_addr(), static_cast<uint32_t>(m_buffer.size()),
                                                      parsed, m_is_server, m_client_key, m_refusal);
    if (!text.empty()) {
        m_handshake_done = true;
        msgs.emplace_back(text, WS_OPCODE_TEXT);
        // Only the handshake's bytes are consumed; frame bytes read with it stay for the loop in
        // parse_msg.
        m_buffer.consume(static_cast<size_t>(parsed));
        return true;
    }
    if (parsed == -1) {
        if (m_refusal.empty()) {
            // An empty CLOSE payload asks the session to close without a status. This covers
            // client-side failures and any refusal that produced no reply text.
            msgs.emplace_back(std::string(), WS_OPCODE_CLOSE);
        } else {
            // The session sends the refusal and closes once it is written.
            m_refused = true;
        }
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
