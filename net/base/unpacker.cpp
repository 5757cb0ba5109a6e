/*
 * Splits a received byte stream into length-prefixed frames. A read lands either in the fixed
 * receive area, whose bytes parse_msg appends to m_buffer for parse_decode to cut up, or straight
 * into m_frame at m_frame_filled. A non-empty m_frame means every further read belongs to that
 * frame until it is whole and handed out. The calls run in turn: prepare_next_recv, the read, then
 * parse_msg with the byte count.
 */
#include "net/base/unpacker.h"

#include <algorithm>
#include <cstring>

#include "core/buffer/block_cache.h"

namespace kel {
namespace net {

// Returns any partly read long frame to the block cache and drops buffered bytes, so the next read
// starts on a frame header.
void unpacker::reset() {
    m_buffer.clear();
    m_frame_length = -1;
    kel::util::BlockCache::give(std::move(m_frame));
    m_frame_filled = 0;
}

asio::mutable_buffer unpacker::prepare_next_recv() {
    if (!m_frame.empty()) {
        return asio::buffer(&m_frame[m_frame_filled], m_frame.size() - m_frame_filled);
    }
    return asio::buffer(m_recv_area, sizeof(m_recv_area));
}

std::size_t unpacker::completion_condition(const std::error_code& ec, std::size_t bytes_transferred) {
    if (ec || bytes_transferred > 0) {
        return 0;
    }
    // A long frame's rest may come in one read as far as the socket has it.
    return m_frame.empty() ? 65536 : m_frame.size() - m_frame_filled;
}

// Copies bytes to where the next read would land, cut to that area's size; they are taken in only
// when parse_msg is called with their number.
void unpacker::push_raw_buffer(const char* data, std::size_t len) {
    if (data == nullptr) {
        return;
    }
    const asio::mutable_buffer area = prepare_next_recv();
    std::memcpy(area.data(), data, std::min(len, area.size()));
}

bool unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    if (!m_frame.empty()) {
        m_frame_filled += std::min(bytes_transferred, m_frame.size() - m_frame_filled);
        if (m_frame_filled < m_frame.size()) {
            return true;
        }
        const auto length = static_cast<std::size_t>(m_frame_length);
        if (m_frame.size() < length) {
            // With a 10 MiB frame the string starts at 4 MiB (kFrameStep), grows to 8 MiB when
            // full, then to min(10, 16) = 10 MiB, and is handed out once that is filled.
            m_frame.resize(std::min(length, 2 * m_frame.size()));
            return true;
        }
        msgs.emplace_back(std::move(m_frame));
        // An empty m_frame is what marks 'no long frame', so the moved-from string is given a
        // known empty state.
        m_frame = std::string();
        m_frame_filled = 0;
        m_frame_length = -1;
        return true;
    }
    m_buffer.push_data(m_recv_area, std::min(bytes_transferred, sizeof(m_recv_area)));
    return parse_decode(msgs);
}

bool unpacker::parse_decode(container_type& msgs) {
    for (;;) {
        // The length is read once per frame; while the body is awaited, m_frame_length keeps it
        // and the header stays in m_buffer.
        if (m_frame_length < 0) {
            if (m_buffer.readable_size() < m_header_length) {
                return true;
            }
            const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.read_addr());
            // Little-endian 32-bit length taken as signed, counting the 4 header bytes too: bytes
            // 10 00 00 00 mean a 16-byte frame with 12 bytes of payload.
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
        const std::size_t have = m_buffer.readable_size();
        if (have < length) {
            if (length > sizeof(m_recv_area)) {
                // A long frame (within the limit checked above): the rest is
                // read into its own string. The frame is the last thing
                // buffered, so the buffer is empty afterwards.
                m_frame = kel::util::BlockCache::take(std::min(length, kFrameStep));
                std::memcpy(&m_frame[0], m_buffer.read_addr(), have);
                m_frame_filled = have;
                m_buffer.consume(have);
            }
            return true;
        }
        // A short frame is copied out with its header, and the loop goes on with any next frame
        // already buffered.
        msgs.emplace_back(m_buffer.read_addr(), length);
        m_buffer.consume(length);
        m_frame_length = -1;
    }
}

}  // namespace net
}  // namespace kel
