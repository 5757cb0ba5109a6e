#pragma once

#include <string>

#include "net/base/i_packer.h"

namespace kel {
namespace net {

// The default length frame: a signed 32-bit little-endian total length that
// counts its own 4 bytes, then the payload; a frame of length 4 is the
// heartbeat. Stateless; any thread.
class packer : public i_packer<std::string> {
public:
    static constexpr std::size_t kHeaderSize = 4;

    std::string pack_msg(const char* data, std::size_t len) override { return packet_encode(data, len); }
    std::string pack_heartbeat() override { return packet_encode(nullptr, 0); }
    std::size_t get_header_size() override { return m_header_size; }
    std::size_t frame_headroom() override { return m_header_size; }
    // Writes the length header into the 4 free bytes in front of the
    // payload; false for another headroom or a total beyond 2^31 - 1.
    bool frame_in_place(std::string& msg, std::size_t headroom) override;

    // Empty when the total does not fit a signed 32-bit integer.
    virtual std::string packet_encode(const char* data, std::size_t len);

private:
    std::size_t m_header_size = kHeaderSize;
};

}  // namespace net
}  // namespace kel
