#include "net/base/unpacker.h"

#include <algorithm>
#include <cstring>

namespace kel {
namespace net {

void unpacker::reset() {
    m_buffer.clear();
    m_frame_length = -1;
}

void unpacker::push_raw_buffer(const char* data, std::size_t len) {
    if (data == nullptr) {
        return;
    }
    std::memcpy(m_recv_area, data, std::min(len, sizeof(m_recv_area)));
}

bool unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    m_buffer.push_data(m_recv_area, std::min(bytes_transferred, sizeof(m_recv_area)));
    return parse_decode(msgs);
}

bool unpacker::parse_decode(container_type& msgs) {
    for (;;) {
        if (m_frame_length < 0) {
            if (m_buffer.readable_size() < m_header_length) {
                return true;
            }
            const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.read_addr());
            const uint32_t raw = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            m_frame_length = static_cast<int64_t>(static_cast<int32_t>(raw));
        }
        // Every negative length fails here as well.
        if (m_frame_length < static_cast<int64_t>(m_header_length) ||
            static_cast<uint64_t>(m_frame_length) > m_packet_max_length) {
            return false;
        }
        const auto length = static_cast<std::size_t>(m_frame_length);
        if (m_buffer.readable_size() < length) {
            return true;
        }
        msgs.emplace_back(m_buffer.read_addr(), length);
        m_buffer.consume(length);
        m_frame_length = -1;
    }
}

}  // namespace net
}  // namespace kel
