#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/base/i_packer.h"

namespace kel {
namespace net {

// Pass-through unpacker: every completed read is handed on as one message.
// The maximum packet length is recorded and not applied. Used on its
// session's I/O strand only.
class stream_unpacker : public i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 4096;

    stream_unpacker() = default;
    explicit stream_unpacker(std::size_t max_length) { m_packet_max_length = max_length; }

    void reset() override {}
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override {
        msgs.emplace_back(m_recv_area, std::min(bytes_transferred, sizeof(m_recv_area)));
        return true;
    }
    asio::mutable_buffer prepare_next_recv() override { return asio::buffer(m_recv_area, sizeof(m_recv_area)); }
    void push_raw_buffer(const char* data, std::size_t len) override {
        if (data != nullptr) {
            std::memcpy(m_recv_area, data, std::min(len, sizeof(m_recv_area)));
        }
    }

private:
    char m_recv_area[kRecvAreaSize];
};

}  // namespace net
}  // namespace kel
