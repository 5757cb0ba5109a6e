#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "net/base/i_packer.h"

namespace kel {
namespace net {

// Cuts the default length frame (see packer) out of the byte stream; every
// message handed out keeps its 4 length bytes. Reads go into a fixed
// 4096-byte area. Used on its session's I/O strand only.
class unpacker : public i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 4096;

    unpacker() = default;

    void reset() override;
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override;
    asio::mutable_buffer prepare_next_recv() override { return asio::buffer(m_recv_area, sizeof(m_recv_area)); }
    void push_raw_buffer(const char* data, std::size_t len) override;
    bool has_partial_message() const override { return m_buffer.readable_size() > 0; }

    virtual bool parse_decode(container_type& msgs);

private:
    char m_recv_area[kRecvAreaSize];
    // Total length of the frame at the front once its header was read; -1: none.
    int64_t m_frame_length = -1;
    std::size_t m_header_length = 4;
    kel::util::Buffer m_buffer;
};

}  // namespace net
}  // namespace kel
