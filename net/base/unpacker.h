#pragma once

#include <cstdint>
#include <string>

#include "core/buffer/buffer.h"
#include "net/base/i_packer.h"

namespace kel {
namespace net {

// Cuts the default length frame (see packer) out of the byte stream; every
// message handed out keeps its 4 length bytes. Reads go into a fixed
// 4096-byte area; once the header of a frame longer than that area is in and
// the length passed the packet limit, the rest of that frame is read straight
// into the frame's own string, which is then handed out as it is (no second
// copy). The string takes at most kFrameStep bytes before the frame's bytes
// arrive and doubles as they fill it, so a peer's header alone never commits
// more than that; it comes from the block cache (a warm block when one is
// kept), and whoever spends a handed-out frame may give it back there. Used
// on its session's I/O strand only.
class unpacker : public i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 4096;
    static constexpr std::size_t kFrameStep = std::size_t(4) << 20;

    unpacker() = default;

    void reset() override;
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override;
    std::size_t completion_condition(const std::error_code& ec, std::size_t bytes_transferred) override;
    asio::mutable_buffer prepare_next_recv() override;
    void push_raw_buffer(const char* data, std::size_t len) override;
    bool has_partial_message() const override { return m_buffer.readable_size() > 0 || !m_frame.empty(); }

    virtual bool parse_decode(container_type& msgs);

private:
    char m_recv_area[kRecvAreaSize];
    // Total length of the frame at the front once its header was read; -1: none.
    int64_t m_frame_length = -1;
    std::size_t m_header_length = 4;
    kel::util::Buffer m_buffer;
    // The long frame being read in place (m_frame_length bytes once whole);
    // empty: none.
    std::string m_frame;
    // Bytes of m_frame received so far.
    std::size_t m_frame_filled = 0;
};

}  // namespace net
}  // namespace kel
